#include "FileHandlers.h"

#include "Replies.h"
#include "Text.h"

#include <httplib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace srvd {

namespace {

bool writeAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}


// A strong validator of a file's content as it stands: the same file (device, inode)
// with the same size and modification time to the nanosecond.
std::string entityTag(const struct stat& info)
{
    char text[96];
    std::snprintf(text, sizeof text, "\"%llx-%llx-%llx-%llx.%09ld\"", static_cast<unsigned long long>(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino), static_cast<unsigned long long>(info.st_size),
                  static_cast<unsigned long long>(info.st_mtim.tv_sec), static_cast<long>(info.st_mtim.tv_nsec));
    return text;
}

std::string httpDate(time_t when)
{
    struct tm parts;
    ::gmtime_r(&when, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

// The answer to a FileArea call on \a name that failed with \a error (-errno).
void sendAreaError(httplib::Response& response, int error, const std::string& what, const std::string& name)
{
    if (error == -ENOENT || error == -ENOTDIR)
        return sendText(response, 404, "no such file: " + name);
    if (error == -ELOOP)
        return sendText(response, 400, "refused file name: " + name);
    sendText(response, 500, systemError(what + " " + name, -error));
}

// The segments of a file name the client asked for, or no value and the answer set.
std::optional<std::vector<std::string>> segmentsOf(const std::string& name, httplib::Response& response)
{
    const auto segments = FileArea::split(name);
    if (!segments) {
        sendText(response, 400, "refused file name: " + name);
        return std::nullopt;
    }
    if (segments->empty()) {
        sendText(response, 400, "not a file name: " + name);
        return std::nullopt;
    }
    return segments;
}

void download(const FileArea& area, const std::vector<std::string>& segments, const std::string& name,
              const httplib::Request& request, httplib::Response& response)
{
    // O_NONBLOCK: opening a FIFO a job left must not hang the request.
    const int fd = area.open(segments, O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return sendAreaError(response, fd, "cannot open", name);
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return sendText(response, 400, "not a regular file: " + name);
    }
    long long fromByte = 0;
    if (request.has_param("fromByte")) {
        const std::string text = request.get_param_value("fromByte");
        char* end = nullptr;
        errno = 0;
        fromByte = std::strtoll(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || errno != 0 || fromByte < 0) {
            ::close(fd);
            return sendText(response, 400, "\"fromByte\" must be a non-negative whole number");
        }
    }
    // The version of the file: a client continuing from an offset names the version it
    // has in If-Range and gets the whole file when that is no longer the one here.
    const std::string tag = entityTag(info);
    response.set_header("ETag", tag);
    response.set_header("Last-Modified", httpDate(info.st_mtime));
    if (request.has_header("If-Range")) {
        const std::string asked = request.get_header_value("If-Range");
        if (asked != tag && asked != httpDate(info.st_mtime))
            fromByte = 0;
    }
    const long long size = static_cast<long long>(info.st_size);
    const long long start = std::min(fromByte, size);
    const size_t length = static_cast<size_t>(size - start);
    response.status = 200;
    if (length == 0) {
        ::close(fd);
        response.set_content(std::string(), "application/octet-stream");
        return;
    }
    // Streamed from the file: a large file is never held in memory.
    response.set_content_provider(
        length, "application/octet-stream",
        [fd, start](size_t offset, size_t wanted, httplib::DataSink& sink) {
            char buffer[64 * 1024];
            const size_t chunk = std::min(wanted, sizeof buffer);
            const ssize_t got = ::pread(fd, buffer, chunk, static_cast<off_t>(start + static_cast<long long>(offset)));
            if (got <= 0)
                return false;
            return sink.write(buffer, static_cast<size_t>(got));
        },
        [fd](bool) { ::close(fd); });
}

// One file being received: written to a temporary beside its destination, through the
// handle of the destination's directory, and renamed into place by commit() only when
// the whole upload has arrived, so a reader never sees half a file and a refused
// upload stores nothing.
class IncomingFile
{
public:
    IncomingFile(const FileArea& area, std::string name)
        : area_(area)
        , name_(std::move(name))
    {
    }
    ~IncomingFile() { discard(); }
    IncomingFile(const IncomingFile&) = delete;
    IncomingFile& operator=(const IncomingFile&) = delete;

    const std::string& name() const { return name_; }

    /// On failure sets \a status and \a error.
    bool open(const std::vector<std::string>& segments, int& status, std::string& error)
    {
        baseName_ = segments.back();
        directory_.assign(segments.begin(), segments.end() - 1);
        const int dir = area_.openDirectory(directory_, true, &createdLevels_);
        if (dir < 0) {
            status = dir == -ELOOP ? 400 : 500;
            error = dir == -ELOOP ? "refused file name: " + name_ : systemError("cannot create the directory of " + name_, -dir);
            return false;
        }
        dirFd_ = dir;
        struct stat info;
        if (::fstatat(dirFd_, baseName_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0
            && (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode))) {
            status = 400;
            error = (S_ISDIR(info.st_mode) ? "is a directory: " : "refused file name: ") + name_;
            return false;
        }
        for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
            temporary_ = kUploadTemporaryPrefix + randomId();
            fd_ = ::openat(dirFd_, temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd_ < 0 && errno != EEXIST)
                break;
        }
        if (fd_ < 0) {
            status = 500;
            error = systemError("cannot create a file for " + name_, errno);
            temporary_.clear();
            return false;
        }
        return true;
    }

    bool write(const char* data, size_t length) { return fd_ >= 0 && writeAll(fd_, data, length); }

    /// The data is complete: the file is on disk and closed, its temporary stays until
    /// commit().
    bool finish(std::string& error)
    {
        if (fd_ < 0)
            return true;
        const bool done = ::fchmod(fd_, 0644) == 0 && ::fsync(fd_) == 0 && ::close(fd_) == 0;
        fd_ = -1;
        if (!done)
            error = systemError("cannot store " + name_, errno);
        return done;
    }

    bool commit(std::string& error)
    {
        if (::renameat(dirFd_, temporary_.c_str(), dirFd_, baseName_.c_str()) != 0) {
            error = systemError("cannot store " + name_, errno);
            return false;
        }
        temporary_.clear();
        // The answer acknowledges the file: its name is on disk before it goes out.
        if (::fsync(dirFd_) != 0) {
            error = systemError("cannot store " + name_, errno);
            return false;
        }
        // So are the directories made for it, each in its parent: from the deepest up
        // to the area.
        for (size_t level = 1; level <= createdLevels_; ++level) {
            const int synced = area_.syncDirectory({directory_.begin(), directory_.end() - static_cast<long>(level)});
            if (synced < 0) {
                error = systemError("cannot store " + name_, -synced);
                return false;
            }
        }
        createdLevels_ = 0;
        return true;
    }

    /// Removes the temporary and the directories made for it (files that share them
    /// are discarded first: in the reverse order of their opening).
    void discard()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        if (!temporary_.empty())
            ::unlinkat(dirFd_, temporary_.c_str(), 0);
        temporary_.clear();
        if (dirFd_ >= 0)
            ::close(dirFd_);
        dirFd_ = -1;
        for (; createdLevels_ > 0; --createdLevels_) {
            area_.removeEmptyDirectory(directory_);
            directory_.pop_back();
        }
    }

private:
    const FileArea& area_;
    std::vector<std::string> directory_;
    size_t createdLevels_ = 0;
    std::string name_;
    std::string baseName_;
    std::string temporary_;
    int dirFd_ = -1;
    int fd_ = -1;
};

// Each part of an upload holds its temporary open until the upload is complete.
constexpr size_t kMaxParts = 64;

} // namespace

FileHandlers::FileHandlers(ProcessRegistry& registry)
    : registry_(registry)
{
}

std::optional<std::string> FileHandlers::fileNameOf(const Route& route, const httplib::Request& request,
                                                    httplib::Response& response, bool bodyFollows)
{
    const std::string name = percentDecode(route.fileName);
    if (request.get_param_value("base64") != "true")
        return name;
    auto decoded = base64Decode(name);
    if (!decoded) {
        if (bodyFollows)
            response.set_header("Connection", "close");
        sendText(response, 400, "the file name is not valid base64");
    }
    return decoded;
}

void FileHandlers::get(const FileArea& area, const std::string& name, const httplib::Request& request,
                       httplib::Response& response) const
{
    if (name.empty())
        return sendJson(response, area.list());
    if (const auto segments = segmentsOf(name, response))
        download(area, *segments, name, request, response);
}

void FileHandlers::remove(const FileArea& area, const std::string& name, httplib::Response& response) const
{
    if (name.empty()) {
        area.clear();
        return sendText(response, 200, "cleared");
    }
    const auto segments = segmentsOf(name, response);
    if (!segments)
        return;
    const int removed = area.remove(*segments);
    if (removed < 0)
        return sendAreaError(response, removed, "cannot delete", name);
    sendText(response, 200, "deleted");
}

void FileHandlers::upload(const ProcessPtr& process, const std::string& name, const httplib::Request& request,
                          httplib::Response& response, const httplib::ContentReader& reader)
{
    const auto segments = FileArea::split(name);
    if (!segments) {
        response.set_header("Connection", "close");
        return sendText(response, 400, "refused file name: " + name);
    }
    // A name ending in "/" (or none) is a directory: each part is stored under its own
    // name there. Otherwise the URL names the file itself.
    const bool toDirectory = name.empty() || name.back() == '/';
    int failStatus = 0;
    std::string failText;
    auto fail = [&](int status, const std::string& text) {
        if (failStatus == 0) {
            failStatus = status;
            failText = text;
        }
        return false;
    };
    const std::string removedText = "the process has been removed";

    std::vector<std::unique_ptr<IncomingFile>> files;
    IncomingFile* current = nullptr;
    int parts = 0;
    auto finishPart = [&]() {
        std::string error;
        if (current && !current->finish(error))
            return fail(500, error);
        current = nullptr;
        return true;
    };
    auto startPart = [&](const std::vector<std::string>& target, const std::string& fileName) {
        if (target.empty())
            return fail(400, "refused file name: " + fileName);
        if (files.size() >= kMaxParts)
            return fail(400, "an upload takes at most " + std::to_string(kMaxParts) + " parts");
        auto file = std::make_unique<IncomingFile>(*process->area, fileName);
        int status = 0;
        std::string error;
        {
            // A removal marks the process first and waits for this before it clears
            // the area: no temporary is left behind in it.
            const ProcessRegistry::FileUse use(registry_, process);
            if (!use.granted())
                return fail(404, removedText);
            if (!file->open(target, status, error))
                return fail(status, error);
        }
        current = file.get();
        files.push_back(std::move(file));
        return true;
    };
    auto receive = [&](const char* data, size_t length) {
        if (process->removed())
            return fail(404, removedText);
        return (current && current->write(data, length))
            || fail(500, "cannot write " + (current ? current->name() : name) + ": " + std::strerror(errno));
    };

    bool read = false;
    if (request.is_multipart_form_data()) {
        read = reader(
            [&](const httplib::MultipartFormData& part) {
                if (!finishPart())
                    return false;
                ++parts;
                if (!toDirectory && parts > 1)
                    return fail(400, "a file URL takes one part");
                if (!toDirectory)
                    return startPart(*segments, name);
                const std::string partName = decodePartName(part.name);
                const auto target = FileArea::split(name + partName);
                if (partName.empty() || partName.find('/') != std::string::npos || partName == "." || partName == ".."
                    || !target)
                    return fail(400, "refused part name: " + partName);
                return startPart(*target, name + partName);
            },
            receive);
    } else if (!toDirectory) {
        ++parts;
        read = startPart(*segments, name) && reader(receive);
    } else {
        fail(400, "an upload to a directory needs a multipart/form-data body");
    }
    if (read)
        read = finishPart();
    if (failStatus == 0 && !read) {
        // httplib has already set 413 for a body over the limit.
        if (response.status >= 400)
            failStatus = response.status, failText = response.status == 413 ? "the body is too large" : "bad body";
        else
            fail(400, "malformed multipart body");
    }
    if (failStatus == 0 && parts == 0)
        fail(400, "the upload holds no part");
    std::vector<std::string> stored;
    if (failStatus == 0) {
        const ProcessRegistry::FileUse use(registry_, process);
        if (!use.granted())
            fail(404, removedText);
        for (size_t i = 0; failStatus == 0 && i < files.size(); ++i) {
            std::string error;
            if (files[i]->commit(error))
                stored.push_back(files[i]->name());
            else
                fail(500, error);
        }
    }
    if (failStatus != 0) {
        while (!files.empty())
            files.pop_back(); // removes every temporary, and the directories made for them
        response.set_header("Connection", "close");
        return sendText(response, failStatus, failText);
    }
    sendJson(response, {{"stored", stored}});
}

} // namespace srvd
