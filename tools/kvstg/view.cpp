// kvstg view: one compound file in the browser. A small HTTP server on
// 127.0.0.1 serves the page (compiled into the tool) and answers its
// requests from a ViewedFile, read-only; every request must carry the random
// token of the URL the tool prints, so no other page or program on the
// machine can read the file through it. It stops on Ctrl-C, or once the page
// has gone away (it says so when it closes, and sends a sign of life while
// it is open).
//
// Threads: the HTTP library answers on threads of its own; each request is
// handed to the one thread that opened the file (the component's objects are
// used only there), and waits for its answer.
#include "commands.h"
#include "session.h"

#ifdef KVSTG_HAVE_HTTPLIB

#include <httplib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "names.h"
#include "view_assets.h"
#include "view_file.h"

extern char** environ;

namespace kvstg {

namespace {

using Clock = std::chrono::steady_clock;

// The thread that owns the file: it opens it, runs every request on it in
// turn, and releases it.
class FileThread {
public:
    explicit FileThread(const std::string& file) {
        std::promise<void> opened;
        std::future<void> ready = opened.get_future();
        m_thread = std::thread([this, file, &opened] {
            CoInitialize(nullptr);
            {
                std::unique_ptr<ViewedFile> viewed;
                try {
                    viewed = std::make_unique<ViewedFile>(file);
                    opened.set_value();
                } catch (...) {
                    opened.set_exception(std::current_exception());
                }
                if (viewed) Serve(*viewed);
            }
            CoUninitialize();
        });
        try {
            ready.get();
        } catch (...) {
            m_thread.join();
            throw;
        }
    }
    ~FileThread() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }

    // Runs `job` on the file's thread and gives back what it returns.
    Reply Run(std::function<Reply(ViewedFile&)> job) {
        auto task = std::make_shared<std::packaged_task<Reply(ViewedFile&)>>(std::move(job));
        std::future<Reply> answer = task->get_future();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping) return ErrorReply(503, "the viewer is stopping");
            m_jobs.push_back([task](ViewedFile& file) { (*task)(file); });
        }
        m_wake.notify_one();
        return answer.get();
    }

private:
    void Serve(ViewedFile& file) {
        for (;;) {
            std::function<void(ViewedFile&)> job;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
                if (m_jobs.empty()) return;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job(file);
        }
    }

    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void(ViewedFile&)>> m_jobs;
    bool m_stopping = false;
};

std::atomic<bool> g_interrupted{false};
void OnSignal(int) { g_interrupted = true; }

std::string RandomToken() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0) throw Failure("view", "no random numbers for the page's token");
        got += static_cast<size_t>(n);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

// Compares without an early exit, so the time taken tells nothing of the token.
bool SameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char differ = 0;
    for (size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

// A request must name this machine's loopback as its host (a page of another
// site that made its name point here is refused), with any port (an SSH
// tunnel forwards another one).
bool LoopbackHost(const std::string& host) {
    std::string name = host;
    if (!name.empty() && name[0] == '[') {
        name = name.substr(0, name.find(']') + 1);
    } else if (size_t colon = name.rfind(':'); colon != std::string::npos) {
        name = name.substr(0, colon);
    }
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

// A query parameter that must be a whole number of at most 19 digits.
bool Number(const httplib::Request& request, const char* name, uint64_t fallback, uint64_t* out) {
    if (!request.has_param(name)) {
        *out = fallback;
        return true;
    }
    std::string text = request.get_param_value(name);
    if (text.empty() || text.size() > 19) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = value;
    return true;
}

void Send(httplib::Response& response, const Reply& reply) {
    response.status = reply.status;
    response.set_content(reply.body, reply.type);
}

// The name a download is saved under: the element's printed name, quoted
// for the header, and in full as UTF-8.
std::string Disposition(const std::string& printed) {
    std::string plain, encoded;
    for (unsigned char c : printed) {
        plain += (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') ? '_' : static_cast<char>(c);
        if (std::isalnum(c) || std::strchr("-._~", c)) {
            encoded += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            encoded += escaped;
        }
    }
    return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

void OpenBrowser(const std::string& url) {
    std::vector<char*> argv = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "kvstg: view: no browser was opened (xdg-open is missing): open the address yourself\n");
    }
    posix_spawn_file_actions_destroy(&actions);
}

}  // namespace

int RunView(const Args& all) {
    // --port N and --idle SECONDS take values, which Parse does not know.
    Args args;
    uint64_t port = 0, idleSeconds = 120;
    for (size_t i = 0; i < all.size(); ++i) {
        std::string option = all[i], value;
        size_t equals = option.find('=');
        if (option.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = option.substr(equals + 1);
            option = option.substr(0, equals);
        } else if ((option == "--port" || option == "--idle") && i + 1 < all.size()) {
            value = all[++i];
        }
        if (option != "--port" && option != "--idle") {
            args.push_back(all[i]);
            continue;
        }
        uint64_t number = 0;
        bool ok = !value.empty() && value.size() < 10;
        for (char c : value) ok = ok && c >= '0' && c <= '9';
        if (ok) number = std::stoull(value);
        if (!ok || (option == "--port" && number > 65535))
            throw Failure("view", option + " takes a number" + (option == "--port" ? " up to 65535" : "") + ", not '" +
                                      value + "'");
        (option == "--port" ? port : idleSeconds) = number;
    }
    Parsed p = Parse("view", args, {"--no-browser"}, 1, 1);
    const std::string& file = p.operands[0];

    FileThread viewed(file);
    const std::string token = RandomToken();
    const std::string base = "/" + token;
    std::atomic<int64_t> lastRequest{Clock::now().time_since_epoch().count()};
    std::atomic<bool> pageSeen{false}, pageClosed{false};

    httplib::Server server;
    server.set_default_headers({
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; connect-src 'self'; "
         "frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
    });
    server.set_pre_routing_handler([&](const httplib::Request& request, httplib::Response& response) {
        if (!LoopbackHost(request.get_header_value("Host"))) {
            Send(response, ErrorReply(403, "this viewer answers requests for 127.0.0.1 only"));
            return httplib::Server::HandlerResponse::Handled;
        }
        const std::string& path = request.path;
        bool tokened = path.size() > base.size() && SameSecret(path.substr(0, base.size()), base) &&
                       path[base.size()] == '/';
        if (!tokened && !SameSecret(path, base)) {
            Send(response, ErrorReply(403, "the address lacks the viewer's token"));
            return httplib::Server::HandlerResponse::Handled;
        }
        if (request.method != "GET" && request.method != "HEAD") {
            Send(response, ErrorReply(405, "the viewer only reads"));
            return httplib::Server::HandlerResponse::Handled;
        }
        lastRequest = Clock::now().time_since_epoch().count();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
        if (response.body.empty()) Send(response, ErrorReply(response.status, "no such page"));
    });

    server.Get(base, [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(base + "/");
    });
    for (const ViewAsset& asset : ViewAssets()) {
        std::string route = base + "/" + (std::string(asset.name) == "index.html" ? "" : asset.name);
        server.Get(route, [&, asset](const httplib::Request&, httplib::Response& response) {
            if (std::string(asset.name) == "index.html") {
                pageSeen = true;
                pageClosed = false;
            }
            response.set_content(reinterpret_cast<const char*>(asset.data), asset.size, asset.type);
        });
    }
    auto api = [&](const char* name, std::function<Reply(const httplib::Request&, ViewedFile&)> answer) {
        server.Get(base + "/api/" + name, [&viewed, answer](const httplib::Request& request, httplib::Response& response) {
            Send(response, viewed.Run([&](ViewedFile& file) { return answer(request, file); }));
        });
    };
    auto badNumber = [](const char* name) { return ErrorReply(400, std::string(name) + " must be a whole number"); };
    api("file", [](const httplib::Request&, ViewedFile& f) { return f.Summary(); });
    api("check", [](const httplib::Request&, ViewedFile& f) { return f.Findings(); });
    api("list", [&](const httplib::Request& r, ViewedFile& f) {
        uint64_t from = 0, count = 0;
        if (!Number(r, "from", 0, &from)) return badNumber("from");
        if (!Number(r, "count", 1000, &count)) return badNumber("count");
        return f.List(r.get_param_value("path"), from, count);
    });
    api("entry", [](const httplib::Request& r, ViewedFile& f) { return f.Entry(r.get_param_value("path")); });
    api("bytes", [&](const httplib::Request& r, ViewedFile& f) {
        uint64_t offset = 0, length = 0;
        if (!Number(r, "offset", 0, &offset)) return badNumber("offset");
        if (!Number(r, "length", 4096, &length)) return badNumber("length");
        return f.Bytes(r.get_param_value("path"), offset, length);
    });
    api("properties", [](const httplib::Request& r, ViewedFile& f) { return f.Properties(r.get_param_value("path")); });
    api("picture", [](const httplib::Request& r, ViewedFile& f) { return f.Picture(r.get_param_value("path")); });
    api("search", [&](const httplib::Request& r, ViewedFile& f) {
        uint64_t limit = 0;
        if (!Number(r, "limit", 200, &limit)) return badNumber("limit");
        return f.Search(r.get_param_value("text"), limit);
    });
    server.Get(base + "/api/alive", [](const httplib::Request&, httplib::Response& response) {
        response.status = 204;
    });
    server.Get(base + "/api/closed", [&](const httplib::Request&, httplib::Response& response) {
        pageClosed = true;
        response.status = 204;
    });
    // A stream's bytes as a file, read a piece at a time on the file's thread.
    server.Get(base + "/api/download", [&](const httplib::Request& request, httplib::Response& response) {
        std::string path = request.get_param_value("path");
        uint64_t size = 0;
        Reply refused;
        bool ok = false;
        viewed.Run([&](ViewedFile& f) {
            ok = f.StreamSize(path, &size, &refused);
            return Reply{};
        });
        if (!ok) {
            Send(response, refused);
            return;
        }
        std::vector<std::u16string> names = SplitPath(path);
        response.set_header("Content-Disposition", Disposition(names.empty() ? "stream" : PrintName(names.back())));
        response.set_content_provider(
            static_cast<size_t>(size), "application/octet-stream",
            [&viewed, path](size_t offset, size_t length, httplib::DataSink& sink) {
                uint64_t piece = std::min<uint64_t>(length, ViewedFile::kMaxRange);
                Reply bytes = viewed.Run([&](ViewedFile& f) { return f.Bytes(path, offset, piece); });
                if (bytes.status != 200 || bytes.body.empty()) return false;
                return sink.write(bytes.body.data(), bytes.body.size());
            });
    });

    int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                          : (server.bind_to_port("127.0.0.1", static_cast<int>(port)) ? static_cast<int>(port) : -1);
    if (bound <= 0) throw Failure("view", "cannot listen on 127.0.0.1" + (port ? ":" + std::to_string(port) : ""));
    std::string url = "http://127.0.0.1:" + std::to_string(bound) + base + "/";
    std::printf("kvstg view: %s at %s (Ctrl-C stops)\n", file.c_str(), url.c_str());
    std::fflush(stdout);
    bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
    if (!p.has("--no-browser") && display) OpenBrowser(url);

    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Stops on a signal, or when the page has been away for a while: `idle`
    // seconds without a request once a page was served (it asks for a sign
    // of life every few seconds, less often in a hidden tab), a few seconds
    // once it said it was closed (long enough to come back on a reload).
    std::atomic<bool> done{false};
    std::thread watch([&] {
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            auto quiet = Clock::now() - Clock::time_point(Clock::duration(lastRequest.load()));
            auto limit = std::chrono::seconds(pageClosed ? std::min<uint64_t>(idleSeconds, 5) : idleSeconds);
            if (g_interrupted || (idleSeconds > 0 && pageSeen && quiet > limit)) {
                server.stop();
                return;
            }
        }
    });
    bool served = server.listen_after_bind();
    done = true;
    watch.join();
    std::printf("kvstg view: stopped\n");
    return served || g_interrupted ? 0 : 1;
}

}  // namespace kvstg

#else  // no HTTP library in this build

namespace kvstg {

int RunView(const Args&) {
    throw Failure("view", "this build of kvstg has no HTTP server (libcpp-httplib-dev)");
}

}  // namespace kvstg

#endif
