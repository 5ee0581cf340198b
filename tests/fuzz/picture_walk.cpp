#include "fuzz/picture_walk.h"

#include "persist/image_header.h"

#include <kvplatform/platform.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace picturetest {
namespace {

using kv::picture::ImageHeader;
using kv::picture::Parse;

std::string text(const char* what, HRESULT hr) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s (0x%08X)", what, unsigned(hr));
    return buf;
}

template <class I>
struct Held {
    I* p = nullptr;
    ~Held() {
        if (p) p->Release();
    }
};

IStream* stream_of(const uint8_t* data, size_t size) {
    IStream* s = nullptr;
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &s))) return nullptr;
    ULONG written = 0;
    LARGE_INTEGER zero{};
    if ((size && (FAILED(s->Write(data, ULONG(size), &written)) || written != size)) ||
        FAILED(s->Seek(zero, STREAM_SEEK_SET, nullptr))) {
        s->Release();
        return nullptr;
    }
    return s;
}

std::vector<uint8_t> contents(IStream* s) {
    STATSTG st{};
    s->Stat(&st, STATFLAG_NONAME);
    std::vector<uint8_t> out(size_t(st.cbSize.QuadPart));
    LARGE_INTEGER zero{};
    s->Seek(zero, STREAM_SEEK_SET, nullptr);
    ULONG got = 0;
    if (!out.empty()) s->Read(out.data(), ULONG(out.size()), &got);
    out.resize(got);
    return out;
}

ULONGLONG position_of(IStream* s) {
    LARGE_INTEGER zero{};
    ULARGE_INTEGER at{};
    s->Seek(zero, STREAM_SEEK_CUR, &at);
    return at.QuadPart;
}

bool same_header(const ImageHeader& a, const ImageHeader& b) {
    return a.kind == b.kind && a.type == b.type && a.width == b.width && a.height == b.height &&
           a.attributes == b.attributes && a.length == b.length;
}

// What a loaded picture says it is, and the image bytes it gives back.
struct Shown {
    SHORT type = 0;
    OLE_XSIZE_HIMETRIC width = 0;
    OLE_YSIZE_HIMETRIC height = 0;
    DWORD attributes = 0;
    std::vector<uint8_t> image;
};

std::string show(IPicture* picture, Shown* out) {
    if (FAILED(picture->get_Type(&out->type)) || FAILED(picture->get_Width(&out->width)) ||
        FAILED(picture->get_Height(&out->height)) || FAILED(picture->get_Attributes(&out->attributes)))
        return "a loaded picture does not answer its type, size and attributes";
    Held<IStream> file;
    if (!(file.p = stream_of(nullptr, 0))) return "no stream";
    LONG written = -1;
    if (HRESULT hr = picture->SaveAsFile(file.p, TRUE, &written); FAILED(hr))
        return text("a loaded picture does not give back its image", hr);
    out->image = contents(file.p);
    if (written != LONG(out->image.size())) return "a picture's image counts other bytes than it writes";
    return std::string();
}

bool agrees(const Shown& shown, const ImageHeader& header) {
    return shown.type == header.type && shown.width == header.width && shown.height == header.height &&
           shown.attributes == header.attributes;
}

// Loads the picture from `s`; on success also its standard form, loaded again.
std::string load_and_keep(IStream* s, const ImageHeader& header, const uint8_t* image, size_t image_size,
                          size_t end) {
    Held<IPicture> picture;
    HRESULT hr = OleLoadPicture(s, 0, FALSE, IID_IPicture, reinterpret_cast<void**>(&picture.p));
    if (FAILED(hr)) return text("an image whose header reads does not load", hr);
    if (position_of(s) != end) return "a loaded picture leaves the seek pointer elsewhere than after it";
    Shown shown;
    if (std::string broken = show(picture.p, &shown); !broken.empty()) return broken;
    if (!agrees(shown, header)) return "a loaded picture says another kind or size than its header";
    if (shown.image.size() != image_size || (image_size && std::memcmp(shown.image.data(), image, image_size)))
        return "a loaded picture gives back other bytes than it was loaded from";

    Held<IPersistStream> persist;
    if (FAILED(picture.p->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(&persist.p))))
        return "a picture without IPersistStream";
    Held<IStream> form;
    if (!(form.p = stream_of(nullptr, 0))) return "no stream";
    if (HRESULT saved = persist.p->Save(form.p, TRUE); FAILED(saved)) return text("a picture does not save", saved);
    std::vector<uint8_t> bytes = contents(form.p);
    if (bytes.size() != 8 + image_size || std::memcmp(bytes.data(), "lt\0\0", 4) != 0)
        return "a picture's standard form is not the signature, the count and the image";
    LARGE_INTEGER zero{};
    form.p->Seek(zero, STREAM_SEEK_SET, nullptr);
    Held<IPicture> again;
    if (HRESULT loaded = OleLoadPicture(form.p, 0, FALSE, IID_IPicture, reinterpret_cast<void**>(&again.p));
        FAILED(loaded))
        return text("a saved picture does not load again", loaded);
    Shown second;
    if (std::string broken = show(again.p, &second); !broken.empty()) return broken;
    if (second.type != shown.type || second.width != shown.width || second.height != shown.height ||
        second.attributes != shown.attributes || second.image != shown.image)
        return "a saved picture loads again as another";
    return std::string();
}

}  // namespace

std::string walk_picture(const uint8_t* data, size_t size) {
    ImageHeader header;
    Parse parse = kv::picture::read_image_header(data, size, &header);
    if (parse == Parse::ok) {
        if (header.length == 0 || header.length > size) return "a header says the image ends outside the bytes";
        if (header.type < PICTYPE_BITMAP || header.type > PICTYPE_ENHMETAFILE) return "a header of no picture type";
        ImageHeader exact;
        if (kv::picture::read_image_header(data, header.length, &exact) != Parse::ok || !same_header(exact, header))
            return "an image's own bytes read otherwise than with what follows them";
    }

    // The bytes bare (unless they begin as the standard form does).
    if (!(size >= 8 && std::memcmp(data, "lt\0\0", 4) == 0)) {
        Held<IStream> s;
        if (!(s.p = stream_of(data, size))) return "no stream";
        if (parse == Parse::ok) {
            if (std::string broken = load_and_keep(s.p, header, data, header.length, header.length); !broken.empty())
                return "bare: " + broken;
        } else {
            Held<IPicture> picture;
            HRESULT hr = OleLoadPicture(s.p, 0, FALSE, IID_IPicture, reinterpret_cast<void**>(&picture.p));
            if (hr != CTL_E_INVALIDPICTURE) return text("bare: bytes that are no image are not refused as such", hr);
        }
    }

    // The bytes in the standard form: all of them are the picture's.
    std::vector<uint8_t> form = {'l', 't', 0, 0, uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16),
                                 uint8_t(size >> 24)};
    form.insert(form.end(), data, data + size);
    Held<IStream> s;
    if (!(s.p = stream_of(form.data(), form.size()))) return "no stream";
    if (parse == Parse::ok) {
        if (std::string broken = load_and_keep(s.p, header, data, size, form.size()); !broken.empty())
            return "form: " + broken;
    } else if (size > 0) {
        Held<IPicture> picture;
        HRESULT hr = OleLoadPicture(s.p, 0, FALSE, IID_IPicture, reinterpret_cast<void**>(&picture.p));
        if (hr != CTL_E_INVALIDPICTURE) return text("form: bytes that are no image are not refused as such", hr);
    }
    return std::string();
}

}  // namespace picturetest
