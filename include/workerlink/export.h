/* Export and calling-convention macros shared by every public header. */
#ifndef WORKERLINK_EXPORT_H
#define WORKERLINK_EXPORT_H

#if defined(WL_BUILDING_DLL)
#  define WL_API __declspec(dllexport)
#else
#  define WL_API __declspec(dllimport)
#endif

#define WL_CALL __cdecl

#ifdef __cplusplus
#  define WL_EXTERN_C extern "C"
#else
#  define WL_EXTERN_C
#endif

#endif
