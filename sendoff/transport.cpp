#include "sendoff/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "common/text.h"
#include "host/file.h"
#include "sendoff/settings.h"

namespace corvane::sendoff {

int SetJobField(std::span<char> field, std::string_view value) {
    if (field.empty()) return 0;
    if (value.size() >= field.size()) {
        CopyText(field, std::string_view(""));  // a text with storage: never a null source
        return 0;
    }
    CopyText(field, value);
    return 1;
}

bool IsPlainHostName(std::string_view host) {
    if (host.empty()) return false;
    for (char c : host) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                  c == '.' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

namespace {

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

constexpr long kUploadBufferSize = 512 * 1024;

// One local file being sent: read from `offset` on, never past the size that was
// announced for it.
struct Body {
    host::File file;
    uint64_t size = 0;
    uint64_t offset = 0;
    size_t piece = std::numeric_limits<size_t>::max();
    bool readFailed = false;
    bool cutShort = false;       // the file ended before its announced size
    bool answeredEarly = false;  // the server answered before the whole body was sent

    bool SentWhole(CURL* c) const {
        curl_off_t sent = -1;
        curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &sent);
        return !readFailed && !cutShort && !answeredEarly && offset == size && sent >= 0 &&
               uint64_t(sent) == size;
    }
};

size_t ReadBody(char* buffer, size_t size, size_t nitems, void* userdata) {
    auto* body = static_cast<Body*>(userdata);
    const size_t room = size * nitems;
    size_t filled = 0;
    while (filled < room && body->offset < body->size) {
        size_t want = std::min({body->piece, room - filled, size_t(body->size - body->offset)});
        long long got = body->file.ReadAt(
            body->offset, std::span<uint8_t>(reinterpret_cast<uint8_t*>(buffer) + filled, want));
        if (got <= 0) {
            (got < 0 ? body->readFailed : body->cutShort) = true;
            break;
        }
        filled += size_t(got);
        body->offset += uint64_t(got);
    }
    // A body that cannot be sent whole is not sent at all: the server would wait
    // for the bytes it was promised.
    if (filled == 0 && (body->readFailed || body->cutShort)) return CURL_READFUNC_ABORT;
    return filled;
}

// The first line of the answer: an answer that arrives while the body is still
// being sent means the server did not take it, whatever its status says.
size_t ReadAnswerHeader(char*, size_t size, size_t nitems, void* userdata) {
    auto* body = static_cast<Body*>(userdata);
    if (body->offset < body->size) {
        body->answeredEarly = true;
        return 0;  // ends the transfer
    }
    return size * nitems;
}

size_t DiscardResponse(char*, size_t size, size_t nitems, void*) { return size * nitems; }

bool OpenBody(std::string_view dosPath, Body* body) {
    if (!body->file.Open(dosPath, host::Access::Read, host::Share::Read)) return false;
    return body->file.Size(&body->size);
}

// The checks both transports make before they contact anyone: every name that goes
// into a request is one that cannot change the request's meaning.
bool JobIsSound(const UploadJob& job) {
    std::string_view dir = FieldText(std::span<const char>(job.remoteDirectory));
    if (dir.empty() || dir.front() != '/') return false;
    for (char c : dir.substr(1)) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                  c == '/' || c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    if (dir.find("..") != std::string_view::npos) return false;
    return IsPlainId(FieldText(std::span<const char>(job.remoteName))) &&
           IsPlainHostName(FieldText(std::span<const char>(job.serverHost)));
}

// "%s/%s.zip" and "%s/%s.crc" of the remote directory and the remote name.
std::string RemoteObjectName(const UploadJob& job, std::string_view extension) {
    std::string name(FieldText(std::span<const char>(job.remoteDirectory)));
    name += '/';
    name += FieldText(std::span<const char>(job.remoteName));
    name += extension;
    return name;
}

std::string Authority(const UploadJob& job, unsigned port) {
    return std::string(FieldText(std::span<const char>(job.serverHost))) + ":" + std::to_string(port);
}

Easy NewEasy(const UploadJob& job) {
    Easy easy(curl_easy_init());
    if (!easy) return easy;
    CURL* c = easy.get();
    // No credentials are set: FTP logs in anonymously. Proxies come from the
    // environment as the library reads it.
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Sendoff");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // A server that cannot be reached, stops reading or never answers fails the
    // transfer instead of holding the user's files for ever.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, long(std::max(job.connectSeconds, 1u)));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, long(std::max(job.stallSeconds, 1u)));
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, long(std::max(job.stallSeconds, 1u)));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, DiscardResponse);
    // A larger send buffer than the library's default: fewer, larger writes to the
    // socket for packed results of many megabytes.
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
    return easy;
}

bool FtpStore(CURL* c, const UploadJob& job, std::string_view localPath, std::string_view extension) {
    Body body;
    if (!OpenBody(localPath, &body)) return false;
    // The object name is absolute: the leading slash is sent as %2F and the name
    // goes whole into one STOR, without changing directories.
    std::string object = RemoteObjectName(job, extension);
    std::string url = "ftp://" + Authority(job, job.ftpPort) + "/%2F" + object.substr(1);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_READDATA, &body);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(body.size));
    CURLcode rc = curl_easy_perform(c);
    curl_easy_setopt(c, CURLOPT_READDATA, nullptr);
    // The library took the completion reply; the byte count shows it was for the
    // whole file.
    return rc == CURLE_OK && body.SentWhole(c);
}

bool HttpPut(CURL* c, const UploadJob& job, std::string_view localPath, std::string_view extension) {
    Body body;
    body.piece = kHttpPieceSize;
    if (!OpenBody(localPath, &body)) return false;
    std::string url = "http://" + Authority(job, job.httpPort) + RemoteObjectName(job, extension);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_READDATA, &body);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &body);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(body.size));
    CURLcode rc = curl_easy_perform(c);
    curl_easy_setopt(c, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, nullptr);
    if (rc != CURLE_OK || !body.SentWhole(c)) return false;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Only a success status stores the file: a redirect or an error did not.
    return status >= 200 && status <= 299;
}

}  // namespace

bool UploadByFtp(const UploadJob& job) {
    if (!JobIsSound(job)) return false;
    Easy easy = NewEasy(job);
    if (!easy) return false;
    curl_easy_setopt(easy.get(), CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_NOCWD));
    curl_easy_setopt(easy.get(), CURLOPT_TRANSFERTEXT, 0L);
    // Both files go over the one connection the handle keeps open.
    if (!FtpStore(easy.get(), job, FieldText(std::span<const char>(job.localPackedPath)), ".zip"))
        return false;
    return FtpStore(easy.get(), job, FieldText(std::span<const char>(job.localResultPath)), ".crc");
}

bool UploadByHttp(const UploadJob& job) {
    if (!JobIsSound(job)) return false;
    // The body's length is announced up front; no interim answer is waited for.
    Slist headers(curl_slist_append(nullptr, "Expect:"));
    if (!headers) return false;
    Easy easy = NewEasy(job);
    if (!easy) return false;
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, ReadAnswerHeader);
    if (!HttpPut(easy.get(), job, FieldText(std::span<const char>(job.localPackedPath)), ".zip"))
        return false;
    return HttpPut(easy.get(), job, FieldText(std::span<const char>(job.localResultPath)), ".crc");
}

}  // namespace corvane::sendoff
