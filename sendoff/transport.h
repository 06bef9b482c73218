// The two upload transports: FTP, and HTTP PUT as the fallback. Each stores the
// packed result and then the result file on the collection server and answers
// only whether both arrived.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace corvane::sendoff {

inline constexpr std::string_view kAgentName = "Sendoff";
inline constexpr std::string_view kRemoteDirectory = "/Y2KUploads";
inline constexpr unsigned kFtpPort = 21;
inline constexpr unsigned kHttpPort = 80;
// Size of the pieces the HTTP body is read and written in.
inline constexpr size_t kHttpPieceSize = 1024;
// No transfer waits for ever: a connection not made within this time, or a
// transfer that moves no byte for this long, fails.
inline constexpr unsigned kConnectSeconds = 60;
inline constexpr unsigned kStallSeconds = 60;

// What the run hands to the transports. Each text field is NUL-terminated inside
// its width.
struct UploadJob {
    std::array<char, 260> localPackedPath{};  // DOS path of the packed result
    std::array<char, 260> localResultPath{};  // DOS path of the result file
    std::array<char, 32> remoteName{};        // the normalised "TRUEMACH" ID
    std::array<char, 260> serverHost{};
    std::array<char, 260> remoteDirectory{};
    // The services' well-known ports; a host profile may map them elsewhere.
    unsigned ftpPort = kFtpPort;
    unsigned httpPort = kHttpPort;
    // The time-outs; a host profile may shorten them.
    unsigned connectSeconds = kConnectSeconds;
    unsigned stallSeconds = kStallSeconds;
};

// Stores `value` in a job field when it fits (with its terminator). A value that
// does not fit is refused, not cut: a cut host or path names something else. The
// field is then left empty, which no transport accepts. Returns 1 or 0.
int SetJobField(std::span<char> field, std::string_view value);

// A server host name the transports accept: letters, digits, '.', '-' and '_'
// only, so that it cannot change the meaning of the request it goes into.
bool IsPlainHostName(std::string_view host);

// Anonymous FTP, binary, both files on one connection; the result file is not
// sent when the packed result failed. A file is stored when the server gave its
// completion reply after the whole file was sent. True when both were stored.
bool UploadByFtp(const UploadJob& job);
// One PUT per file with the file's size announced. A file is stored when the whole
// body was sent and the server then answered with a 2xx status; a redirect is not
// followed, and an answer that comes before the body was sent fails. True when
// both were stored.
bool UploadByHttp(const UploadJob& job);

}  // namespace corvane::sendoff
