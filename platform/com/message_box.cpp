// The modal message box: one line "caption: text" on standard error, unless
// the process installed a handler, which then answers instead.
#include <kvplatform/module.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "com/entry_guard.h"

namespace {
std::atomic<KV_MESSAGEBOX_HANDLER> g_handler{nullptr};
}

extern "C" {

KVAPI int MessageBoxA(HWND, LPCSTR lpText, LPCSTR lpCaption, UINT uType) try {
    const char* text = lpText ? lpText : "";
    const char* caption = lpCaption ? lpCaption : "Error";  // the platform's default caption
    if (KV_MESSAGEBOX_HANDLER handler = g_handler.load()) return handler(text, caption, uType);
    // One line, whatever the text holds.
    std::string line = std::string(caption) + ": " + text;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    return IDOK;
} KV_ENTRY_GUARD_VALUE(0)

KVAPI KV_MESSAGEBOX_HANDLER KvSetMessageBoxHandler(KV_MESSAGEBOX_HANDLER handler) try {
    return g_handler.exchange(handler);
} KV_ENTRY_GUARD_VALUE(nullptr)

}  // extern "C"
