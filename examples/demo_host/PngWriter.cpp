/*
 * Encodes a 32-bit picture as a 24-bit PNG through a chain of WIC objects: factory, file stream,
 * encoder and a single frame, each made from or bound to earlier ones. The first call that fails
 * ends the function with false, and the smart pointers release whatever was acquired by then. The
 * pixels are repacked in memory first and handed over in one write.
 */
#include "PngWriter.h"

#include <wincodec.h>

#include <vector>

namespace demo {
namespace {

// Owns one COM reference and releases it at scope end; copying is deleted because two owners would
// release it twice. Out() exposes the raw slot without releasing its content, so use it only while
// the pointer is empty.
template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr() {
        if (p_) p_->Release();
    }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    T* operator->() const { return p_; }
    T* Get() const { return p_; }
    T** Out() { return &p_; }

private:
    T* p_ = nullptr;
};

}  // namespace

bool WritePng(const wchar_t* path, const void* pixels, int width, int height, int stride) {
    // A width of 100 needs a stride of at least 400; a negative (bottom-up) stride fails here too.
    if (!path || !pixels || width < 1 || height < 1 || stride < width * 4) return false;

    ComPtr<IWICImagingFactory> factory;
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IWICImagingFactory, reinterpret_cast<void**>(factory.Out()))))
        return false;
    ComPtr<IWICStream> stream;
    if (FAILED(factory->CreateStream(stream.Out())) ||
        FAILED(stream->InitializeFromFilename(path, GENERIC_WRITE)))
        return false;
    ComPtr<IWICBitmapEncoder> encoder;
    if (FAILED(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.Out())) ||
        FAILED(encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache)))
        return false;
    ComPtr<IWICBitmapFrameEncode> frame;
    if (FAILED(encoder->CreateNewFrame(frame.Out(), nullptr)) || FAILED(frame->Initialize(nullptr)) ||
        FAILED(frame->SetSize(width, height)))
        return false;
    WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
    // SetPixelFormat may replace the requested format with one the encoder supports, and the rows
    // packed below fit only this one.
    if (FAILED(frame->SetPixelFormat(&format)) || format != GUID_WICPixelFormat24bppBGR) return false;

    // GDI leaves alpha at 0 where it draws; dropping it keeps the file opaque.
    const UINT rowBytes = static_cast<UINT>(width) * 3;
    std::vector<BYTE> rows(static_cast<size_t>(rowBytes) * height);
    for (int y = 0; y < height; ++y) {
        const BYTE* src = static_cast<const BYTE*>(pixels) + static_cast<size_t>(y) * stride;
        BYTE* dst = rows.data() + static_cast<size_t>(y) * rowBytes;
        for (int x = 0; x < width; ++x, src += 4, dst += 3) {
            dst[0] = src[0];
            dst[1] = src[1];
            dst[2] = src[2];
        }
    }
    // The frame must be committed before its encoder.
    if (FAILED(frame->WritePixels(height, rowBytes, static_cast<UINT>(rows.size()), rows.data())) ||
        FAILED(frame->Commit()) || FAILED(encoder->Commit()))
        return false;
    return true;
}

}  // namespace demo
