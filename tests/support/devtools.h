// Headless Chromium driven through its DevTools protocol over a pipe pair
// (--remote-debugging-pipe: commands in on descriptor 3, answers and events out on
// descriptor 4, each message JSON ended by a NUL byte). One browser, one page:
// load a page, run script in it, click and type as a person would, take a picture.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "site/format.h"
#include "tests/support/json.h"

extern char** environ;

namespace corvane::testsupport {

class DevToolsBrowser {
public:
    // Starts `browser` with its own profile in `profileDir`; false with `error`.
    bool Start(const std::string& browser, const std::filesystem::path& profileDir, std::string* error) {
        // A browser that ends early makes a write fail rather than end the test.
        signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return Failed("pipe", error);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 3);
        posix_spawn_file_actions_adddup2(&actions, out[1], 4);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const std::string profile = "--user-data-dir=" + profileDir.string();
        std::vector<std::string> args = {browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                         "--no-first-run", "--disable-background-networking",
                                         "--disable-component-update", "--disable-sync", "--remote-debugging-pipe",
                                         profile, "about:blank"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, browser.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        toBrowser_ = in[1];
        fromBrowser_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            *error = browser + ": cannot be started";
            return false;
        }
        // A page of our own, attached in flat mode: its commands carry the session id.
        Json r;
        if (!Call("Target.createTarget", "{\"url\":\"about:blank\"}", &r, error, false)) return false;
        const std::string target = r["targetId"].text;
        if (!Call("Target.attachToTarget", "{\"targetId\":" + site::JsonText(target) + ",\"flatten\":true}", &r, error,
                  false))
            return false;
        session_ = r["sessionId"].text;
        return Call("Page.enable", "{}", &r, error) && Call("Runtime.enable", "{}", &r, error);
    }

    ~DevToolsBrowser() {
        if (toBrowser_ >= 0) close(toBrowser_);  // the browser ends when its pipe closes
        if (fromBrowser_ >= 0) close(fromBrowser_);
        if (pid_ > 0) {
            int status = 0;
            for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(50000);
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
    }

    // Loads a page and waits for its load event (its scripts have run by then).
    bool Load(const std::string& url, std::string* error) {
        Json r;
        if (!Call("Page.navigate", "{\"url\":" + site::JsonText(url) + "}", &r, error)) return false;
        if (!r["errorText"].text.empty()) {
            *error = url + ": " + r["errorText"].text;
            return false;
        }
        return WaitForEvent("Page.loadEventFired", error);
    }

    // The value of a script expression in the page (returned by value).
    bool Evaluate(const std::string& expression, Json* value, std::string* error) {
        Json r;
        if (!Call("Runtime.evaluate",
                  "{\"expression\":" + site::JsonText(expression) + ",\"returnByValue\":true,\"awaitPromise\":true}", &r,
                  error))
            return false;
        if (r["exceptionDetails"].kind != Json::Null) {
            *error = expression + ": " + r["exceptionDetails"]["exception"]["description"].text;
            return false;
        }
        *value = r["result"]["value"];
        return true;
    }

    // The document as it stands, serialized.
    bool Document(std::string* html, std::string* error) {
        Json v;
        if (!Evaluate("document.documentElement.outerHTML", &v, error)) return false;
        *html = v.text;
        return true;
    }

    // A press and release of the left mouse button in the middle of the first
    // element `selector` names, scrolled into view first.
    bool Click(const std::string& selector, std::string* error) {
        Json box;
        if (!Evaluate("(() => { const e = document.querySelector(" + site::JsonText(selector) +
                          "); e.scrollIntoView({block: 'center'}); const r = e.getBoundingClientRect();"
                          " return [r.left + r.width / 2, r.top + r.height / 2]; })()",
                      &box, error))
            return false;
        if (box.items.size() != 2) {
            *error = selector + ": no such element";
            return false;
        }
        const std::string at = ",\"x\":" + box.items[0].text + ",\"y\":" + box.items[1].text +
                               ",\"button\":\"left\",\"clickCount\":1}";
        Json r;
        return Call("Input.dispatchMouseEvent", "{\"type\":\"mousePressed\"" + at, &r, error) &&
               Call("Input.dispatchMouseEvent", "{\"type\":\"mouseReleased\"" + at, &r, error);
    }

    // Text typed into the element that has the focus, one key at a time.
    bool Type(const std::string& text, std::string* error) {
        Json r;
        for (char c : text) {
            const std::string key = site::JsonText(std::string(1, c));
            if (!Call("Input.dispatchKeyEvent", "{\"type\":\"keyDown\",\"text\":" + key + ",\"key\":" + key + "}", &r,
                      error) ||
                !Call("Input.dispatchKeyEvent", "{\"type\":\"keyUp\",\"key\":" + key + "}", &r, error))
                return false;
        }
        return true;
    }

    // `count` presses of the backspace key.
    bool Erase(int count, std::string* error) {
        Json r;
        for (int i = 0; i < count; ++i)
            if (!Call("Input.dispatchKeyEvent",
                      "{\"type\":\"rawKeyDown\",\"key\":\"Backspace\",\"code\":\"Backspace\",\"windowsVirtualKeyCode\":8}",
                      &r, error) ||
                !Call("Input.dispatchKeyEvent",
                      "{\"type\":\"keyUp\",\"key\":\"Backspace\",\"code\":\"Backspace\",\"windowsVirtualKeyCode\":8}", &r,
                      error))
                return false;
        return true;
    }

    // A PNG of the page at `width` x `height` CSS pixels into `file`.
    bool Screenshot(int width, int height, const std::filesystem::path& file, std::string* error) {
        Json r;
        if (!Call("Emulation.setDeviceMetricsOverride",
                  "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
                      ",\"deviceScaleFactor\":1,\"mobile\":false}",
                  &r, error) ||
            !Call("Page.captureScreenshot", "{\"format\":\"png\"}", &r, error))
            return false;
        std::ofstream(file, std::ios::binary) << Base64Decode(r["data"].text);
        return true;
    }

private:
    bool Failed(const char* what, std::string* error) {
        *error = std::string(what) + " failed";
        return false;
    }

    // Sends one command, to the page's session or (onPage false) to the browser
    // itself, and waits for its answer; events that arrive meanwhile are kept.
    bool Call(const std::string& method, const std::string& params, Json* result, std::string* error,
              bool onPage = true) {
        const int id = ++lastId_;
        std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":" + site::JsonText(method) +
                              ",\"params\":" + params;
        if (onPage) message += ",\"sessionId\":" + site::JsonText(session_);
        message += '}';
        message += '\0';
        for (size_t done = 0; done < message.size();) {
            const ssize_t n = write(toBrowser_, message.data() + done, message.size() - done);
            if (n <= 0) return Failed("writing to the browser", error);
            done += size_t(n);
        }
        for (;;) {
            Json m;
            if (!Next(&m, error)) return false;
            if (m["id"].kind == Json::Null) {
                events_.push_back(std::move(m));
                continue;
            }
            if (m["id"].Int() != id) continue;
            if (m["error"].kind != Json::Null) {
                *error = method + ": " + m["error"]["message"].text;
                return false;
            }
            *result = m["result"];
            return true;
        }
    }

    bool WaitForEvent(const std::string& method, std::string* error) {
        for (;;) {
            for (size_t i = 0; i < events_.size(); ++i)
                if (events_[i]["method"].text == method) {
                    events_.erase(events_.begin(), events_.begin() + long(i) + 1);
                    return true;
                }
            events_.clear();
            Json m;
            if (!Next(&m, error)) return false;
            events_.push_back(std::move(m));
        }
    }

    // The next whole message, within a minute.
    bool Next(Json* m, std::string* error) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            const size_t end = buffer_.find('\0');
            if (end != std::string::npos) {
                const std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (!ParseJson(Utf8Escapes(text), m)) {
                    *error = "the browser sent what is not JSON: " + text.substr(0, 200);
                    return false;
                }
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            pollfd p{fromBrowser_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, int(left)) <= 0) {
                *error = "the browser did not answer within a minute";
                return false;
            }
            char chunk[65536];
            const ssize_t n = read(fromBrowser_, chunk, sizeof chunk);
            if (n <= 0) {
                *error = "the browser closed its pipe";
                return false;
            }
            buffer_.append(chunk, size_t(n));
        }
    }

    // The browser writes every character past ASCII as a \u escape; the test's
    // reader takes those below 0x100 as single bytes, so they become UTF-8 here.
    static std::string Utf8Escapes(const std::string& in) {
        std::string out;
        auto hex = [&](size_t at) { return uint32_t(std::stoul(in.substr(at, 4), nullptr, 16)); };
        for (size_t i = 0; i < in.size(); ++i) {
            if (in[i] != '\\') {
                out += in[i];
                continue;
            }
            if (i + 5 < in.size() && in[i + 1] == 'u') {
                uint32_t c = hex(i + 2);
                size_t used = 6;
                if (c >= 0xD800 && c < 0xDC00 && i + 11 < in.size() && in[i + 6] == '\\' && in[i + 7] == 'u') {
                    c = 0x10000 + ((c - 0xD800) << 10) + (hex(i + 8) - 0xDC00);
                    used = 12;
                }
                if (c >= 0x80) {
                    AppendUtf8(&out, c);
                    i += used - 1;
                    continue;
                }
            }
            out += in[i];
            if (i + 1 < in.size()) out += in[++i];  // the escaped character stays escaped
        }
        return out;
    }

    static std::string Base64Decode(const std::string& in) {
        std::string out;
        uint32_t bits = 0;
        int count = 0;
        for (char c : in) {
            int v;
            if (c >= 'A' && c <= 'Z') v = c - 'A';
            else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
            else if (c >= '0' && c <= '9') v = c - '0' + 52;
            else if (c == '+') v = 62;
            else if (c == '/') v = 63;
            else continue;
            bits = bits << 6 | uint32_t(v);
            if ((count += 6) >= 8) {
                count -= 8;
                out += char((bits >> count) & 0xFF);
            }
        }
        return out;
    }

    pid_t pid_ = -1;
    int toBrowser_ = -1, fromBrowser_ = -1;
    int lastId_ = 0;
    std::string session_, buffer_;
    std::vector<Json> events_;
};

}  // namespace corvane::testsupport
