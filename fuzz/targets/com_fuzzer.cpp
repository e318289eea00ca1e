// The VARIANT and DISPPARAMS readers (ComValues.cpp) natively, over the OLE
// stand-in in fuzz/comshim, so that AddressSanitizer watches every byte they
// touch. Each input is read as a run of VARIANTs and again as one DISPPARAMS;
// every result must hold only what was made for the caller (pointer-carrying
// types with their bits gone), clear without the stand-in refusing a foreign
// pointer, and leave no BSTR or array alive. The Windows-side counterpart,
// under real OLE Automation, is tests/fuzzcom.
#include <oleauto.h>

#include <cstdint>
#include <cstring>

#include "FuzzInput.h"
#include "serialize/ComValues.h"
#include "serialize/SerializeStream.h"
#include "serialize/ValueCodec.h"

using wl::SerializeStream;

namespace {

void CheckOwned(const VARIANT& v, int depth) {
    const VARTYPE vt = V_VT(&v);
    if (vt == VT_BSTR) {
        BSTR s = V_BSTR(&v);
        if (s == nullptr) return;
        const UINT length = SysStringLen(s);
        for (UINT i = 0; i < length; ++i) FUZZ_CHECK(s[i] != 0);
        FUZZ_CHECK(s[length] == 0);
        return;
    }
    if (vt == (VT_ARRAY | VT_VARIANT)) {
        SAFEARRAY* a = V_ARRAY(&v);
        if (a == nullptr) return;
        FUZZ_CHECK(depth <= wl::kMaxArrayNesting);
        FUZZ_CHECK(a->cDims == 1 && a->rgsabound[0].lLbound == 0 && a->cLocks == 0);
        const VARIANT* e = static_cast<const VARIANT*>(a->pvData);
        for (ULONG i = 0; i < a->rgsabound[0].cElements; ++i) CheckOwned(e[i], depth + 1);
        return;
    }
    if (wl::IsSelfContainedVarType(vt)) return;
    FUZZ_CHECK(V_I8(&v) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1u << 20) return 0;
    const long baseline = ShimLiveAllocations();
    {
        SerializeStream s(data, static_cast<int32_t>(size));
        for (int n = 0; n < 8 && !s.IsFailed() && s.GetRemaining() > 0; ++n) {
            VARIANT v;
            std::memset(&v, 0x5A, sizeof(v));
            VariantInit(&v);
            V_I8(&v) = 0;
            const int32_t before = s.GetReadPosition();
            wl::ReadVariant(s, v);
            // 16 bytes at least, or nothing and a failed stream.
            FUZZ_CHECK(s.IsFailed() || s.GetReadPosition() >= before + 16);
            CheckOwned(v, 0);
            FUZZ_CHECK(VariantClear(&v) == S_OK);
        }
    }
    {
        SerializeStream s(data, static_cast<int32_t>(size));
        DISPPARAMS dp;
        std::memset(&dp, 0xCD, sizeof(dp));
        wl::ReadDispParams(s, dp);
        FUZZ_CHECK((dp.cArgs == 0) == (dp.rgvarg == nullptr));
        FUZZ_CHECK((dp.cNamedArgs == 0) == (dp.rgdispidNamedArgs == nullptr));
        FUZZ_CHECK(uint64_t(dp.cArgs) * 16 + uint64_t(dp.cNamedArgs) * 4 + 8 <= size + 8);
        for (UINT i = 0; i < dp.cArgs; ++i) {
            CheckOwned(dp.rgvarg[i], 0);
            FUZZ_CHECK(VariantClear(&dp.rgvarg[i]) == S_OK);
        }
        volatile uint32_t sink = 0;
        for (UINT i = 0; i < dp.cNamedArgs; ++i)
            sink = sink + static_cast<uint32_t>(dp.rgdispidNamedArgs[i]);
        delete[] dp.rgvarg;
        delete[] dp.rgdispidNamedArgs;
    }
    FUZZ_CHECK(ShimLiveAllocations() == baseline);
    return 0;
}
