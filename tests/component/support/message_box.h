// Answers the component's message boxes for as long as the object lives and
// records each one, so that no test waits for a person. On Linux it is the
// platform's replaceable handler; on the original platform the module's
// import of MessageBoxA is pointed at the recorder (a headless runtime can
// show no window).
#pragma once

#include <string>
#include <vector>

#include "support/client.h"

namespace kvtest {

struct ShownMessageBox {
    std::string text;
    std::string caption;
    UINT type = 0;
};

class MessageBoxCapture {
public:
    MessageBoxCapture();
    ~MessageBoxCapture();
    MessageBoxCapture(const MessageBoxCapture&) = delete;
    MessageBoxCapture& operator=(const MessageBoxCapture&) = delete;

    // False when the recorder could not be put in place.
    bool installed() const { return installed_; }
    const std::vector<ShownMessageBox>& shown() const { return shown_; }

private:
    static int Record(const char* text, const char* caption, UINT type);

    bool installed_ = false;
    std::vector<ShownMessageBox> shown_;
    void* previous_ = nullptr;
};

}  // namespace kvtest
