/*
 * Turns HTTP requests into Service calls and answers with JSON. Every failure passes through
 * errorResponse, which logs the full error with status and code but sends only the code and its
 * public message. The apply handlers decode and check a version before Service::start runs the
 * matching hook. The upload handler checks version and size, streams the body into an exclusively
 * locked temporary file, and renames it into the inbox only once every declared byte has arrived.
 */
#include "updater/handlers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/json.h"
#include "protocol/documents.h"
#include "protocol/errors.h"
#include "updater/log.h"

namespace vx::updater {
namespace {

namespace code = protocol::code;

HttpResponse jsonResponse(int status, const json::Value& value) {
  return {status, "application/json", json::encode(value, {.escapeHTML = true, .trailingNewline = true})};
}

Error coded(std::string_view errorCode, std::string text) {
  return protocol::codedError(errorCode, Error::make(std::move(text)));
}

const char* const badVersionText = "version must use vMAJOR.MINOR.PATCH format";

// The version of an apply request: the first JSON value of the body, an
// object whose other keys are ignored (or null).
Result<std::string> decodeApplyVersion(std::string_view body) {
  // Only the first maxApplyRequestSize bytes are decoded, and only the first JSON value is read,
  // so text after it, as in {"version":"v1.3.0"} trailing, is ignored.
  json::Decoder decoder(body.substr(0, maxApplyRequestSize));
  Result<json::Value> value = decoder.next();
  if (!value) return fail(value.error());
  std::string version;
  if (value->is_null()) return version;
  json::ObjectReader reader(*value);
  reader.string("version", version);
  // A version of the wrong type, such as 7, fails here.
  if (reader.error()) return fail(reader.error());
  return version;
}

HttpResponse started(Result<std::string> id) {
  // A refused start answers 409 and keeps the code of the start error.
  if (!id) return errorResponse(409, id.error());
  json::Object body;
  body["operation_id"] = *id;
  return jsonResponse(202, body);
}

OperationFunc operation(const std::function<Error(const Context&, int, const std::string&)>& fn,
                        std::string version) {
  // fn and version are both copied into the closure, so it does not depend on the caller's objects
  // once started.
  return [fn, version = std::move(version)](const Context& ctx, int lockFd) { return fn(ctx, lockFd, version); };
}

// The upload's temporary file, opened and exclusively locked for the whole
// upload. The lock, not the name, makes the upload ours: a second upload of
// the same version is refused while it is held, and whoever holds it is the
// only one to rename or remove the file.
Result<UniqueFd> openUploadFile(const std::string& path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    // O_NOFOLLOW makes a symlink at the name fail with ELOOP instead of being followed, and
    // O_NONBLOCK keeps the open from waiting on a FIFO. There is no O_TRUNC, because truncating
    // here would empty a file that another upload is still writing under its lock.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) {
      // A link left at the name is removed like any other stale file.
      if (errno == ELOOP && ::unlink(path.c_str()) == 0) continue;
      return fail(pathErrorFromErrno("open", path));
    }
    // The lock belongs to this open file description, so a second open of the same name, even in
    // this process, gets EWOULDBLOCK while the first holds it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        return fail(coded(code::operationInProgress, "an upload of this offline bundle is already running"));
      }
      return fail(pathErrorFromErrno("lock", path));
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0) return fail(pathErrorFromErrno("stat", path));
    // The previous holder may have renamed or removed the file before we
    // got the lock: then start again with whatever the name holds now.
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) continue;
    // A non-regular file at the name is removed and the open retried.
    if (!S_ISREG(held.st_mode)) {
      ::unlink(path.c_str());
      continue;
    }
    // An old temporary file's content goes; what stays is a fresh, empty file.
    if (::ftruncate(fd.get(), 0) != 0 || ::fchmod(fd.get(), 0600) != 0) {
      return fail(pathErrorFromErrno("truncate", path));
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    // Blocking mode is restored so the body copy writes normally; a failed F_GETFL leaves the
    // flags as they are.
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
  }
  // After eight rounds in which the name kept changing, the upload is reported as already running.
  return fail(coded(code::operationInProgress, "an upload of this offline bundle is already running"));
}

}  // namespace

HttpResponse errorResponse(int status, const Error& err) {
  // An uncoded error gets the internal code. A code without a public message of its own is kept
  // but paired with the internal message, as the tests show.
  const std::string errorCode = protocol::errorCodeOf(err);
  logError("kelvane request failed",
           {{"status", std::to_string(status)}, {"code", errorCode}, {"error", err.message()}});
  json::Object body;
  body["code"] = errorCode;
  body["message"] = protocol::publicMessage(errorCode);
  return jsonResponse(status, body);
}

HttpResponse handleStatus(Service& service) { return {200, "application/json", *service.statusBody()}; }

HttpResponse handleCheck(Service& service, const HttpRequest& request) {
  Result<Status> status = service.check(request.ctx);
  // Every check failure is a 502, but the code comes from the error, so a protocol refusal keeps
  // its own code.
  if (!status) return errorResponse(502, status.error());
  return jsonResponse(200, toJson(*status));
}

HttpResponse handleApplyOnline(Service& service, const HttpRequest& request) {
  std::string version;
  // The body is read only when a positive Content-Length was given; otherwise the hook receives an
  // empty version.
  if (request.contentLength && *request.contentLength > 0) {
    Result<std::string> decoded = decodeApplyVersion(request.body);
    // Decode details are dropped, so the log shows only "invalid request".
    if (!decoded) return errorResponse(400, coded(code::invalidVersion, "invalid request"));
    version = *decoded;
  }
  if (!version.empty()) {
    if (!protocol::isReleaseVersion(version)) return errorResponse(400, coded(code::invalidVersion, badVersionText));
    if (Error err = service.validateTargetVersion(version)) return errorResponse(409, err);
  }
  return started(service.start(modeOnline, operation(service.hooks().applyOnline, version)));
}

HttpResponse handleApplyOffline(Service& service, const HttpRequest& request) {
  Result<std::string> version = decodeApplyVersion(request.body);
  // The offline form needs a body; a missing, empty or malformed one gets the same 400 as a badly
  // formed version.
  if (!version || !protocol::isReleaseVersion(*version)) {
    return errorResponse(400, coded(code::invalidVersion, badVersionText));
  }
  if (Error err = service.validateTargetVersion(*version)) return errorResponse(409, err);
  return started(service.start(modeOffline, operation(service.hooks().applyOffline, *version)));
}

HttpResponse handleUpload(Service& service, HttpRequest& request) {
  const std::string& version = request.param;
  if (!protocol::isReleaseVersion(version)) return errorResponse(400, coded(code::invalidVersion, badVersionText));
  if (Error err = service.validateTargetVersion(version)) return errorResponse(409, err);
  const Config& config = service.config();
  const std::optional<uint64_t> declared = request.contentLength;
  // Content-Length must be present and between 1 and config.maxBundleSize inclusive.
  if (!declared || *declared < 1 || *declared > static_cast<uint64_t>(config.maxBundleSize)) {
    return errorResponse(413, coded(code::invalidBundle, "offline bundle size is invalid"));
  }
  if (service.running()) {
    return errorResponse(409, coded(code::operationInProgress, "an update operation is already running"));
  }

  const std::string finalPath = config.stateDir + "/inbox/" + substituteVersion(config.offlineBundleName, version);
  const std::string tempPath = finalPath + ".upload";
  Result<UniqueFd> file = openUploadFile(tempPath);
  if (!file) {
    // A lock held by another upload of this version is a 409; any other open or lock failure is a
    // storage error, 500.
    if (protocol::errorCodeOf(file.error()) == code::operationInProgress) return errorResponse(409, file.error());
    return errorResponse(500, protocol::withErrorCode(code::storageFailed, file.error()));
  }

  // At most the declared length is copied, and a missing stream counts as zero bytes, so the
  // upload is incomplete.
  Result<uint64_t> copied = request.stream ? request.stream->copyTo(file->get(), *declared) : uint64_t{0};
  Error copyError = copied ? Error() : copied.error();
  // A client that stops early, say after 5 of 10 bytes, is refused with that count.
  if (!copyError && *copied != *declared) copyError = errorf("received {} of {} bytes", *copied, *declared);
  // release() hands the descriptor to close so that UniqueFd does not close it again; a failing
  // close counts as a failed upload.
  if (!copyError && ::close(file->release()) != 0) copyError = pathErrorFromErrno("close", tempPath);
  if (copyError) {
    ::unlink(tempPath.c_str());
    return errorResponse(400, protocol::codedError(code::invalidBundle,
                                                   errorf("offline bundle upload is incomplete: {}", copyError)));
  }
  // rename replaces any bundle already stored under the final name.
  if (::rename(tempPath.c_str(), finalPath.c_str()) != 0) {
    const Error err = pathErrorFromErrno("rename", tempPath);
    ::unlink(tempPath.c_str());
    return errorResponse(500, protocol::codedError(code::storageFailed, err));
  }

  json::Object body;
  body["size"] = *copied;
  body["version"] = version;
  return jsonResponse(201, body);
}

std::vector<Route> apiRoutes(Service& service) {
  // Routes hold a raw pointer, so the service must outlive them.
  Service* s = &service;
  return {
      {"GET", "/v1/status", RouteKind::buffered, [s](HttpRequest&) { return handleStatus(*s); }},
      {"POST", "/v1/check", RouteKind::blocking, [s](HttpRequest& r) { return handleCheck(*s, r); }},
      {"POST", "/v1/apply/online", RouteKind::buffered, [s](HttpRequest& r) { return handleApplyOnline(*s, r); }},
      {"POST", "/v1/apply/offline", RouteKind::buffered, [s](HttpRequest& r) { return handleApplyOffline(*s, r); }},
      {"PUT", "/v1/offline-bundles/{version}", RouteKind::streaming,
       [s](HttpRequest& r) { return handleUpload(*s, r); }},
  };
}

}  // namespace vx::updater
