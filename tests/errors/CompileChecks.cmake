# Compiles SOURCE once per case of CASES ("name|regex" items): the case "ok"
# must compile; every other case must fail with a diagnostic matching regex.
set(failures 0)
foreach(item IN LISTS CASES)
  string(FIND "${item}" "|" bar)
  string(SUBSTRING "${item}" 0 ${bar} name)
  math(EXPR start "${bar} + 1")
  string(SUBSTRING "${item}" ${start} -1 expected)
  execute_process(
    COMMAND ${CXX} -std=c++17 -fsyntax-only -DWIN32_LEAN_AND_MEAN -DUNICODE -D_UNICODE
            -DWL_CASE_${name} -I${INCLUDE} ${SOURCE}
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(name STREQUAL "ok")
    if(NOT result EQUAL 0)
      message(SEND_ERROR "case ok: the correct calls do not compile:\n${output}")
      math(EXPR failures "${failures} + 1")
    endif()
  elseif(result EQUAL 0)
    message(SEND_ERROR "case ${name}: compiled, but must not")
    math(EXPR failures "${failures} + 1")
  elseif(NOT output MATCHES "${expected}")
    message(SEND_ERROR "case ${name}: failed without \"${expected}\":\n${output}")
    math(EXPR failures "${failures} + 1")
  else()
    message(STATUS "case ${name}: refused as expected")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} compile check(s) failed")
endif()
