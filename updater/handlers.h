// The HTTP API of the update service: status, check, apply and upload.
#pragma once

#include <vector>

#include "core/error.h"
#include "updater/http_server.h"
#include "updater/service.h"

namespace vx::updater {

// Largest apply request body decoded.
inline constexpr size_t maxApplyRequestSize = 4096;

std::vector<Route> apiRoutes(Service& service);

// An error answer: the code of the first coded error in the chain (else the
// internal one) and its public message; the full text goes to the log.
HttpResponse errorResponse(int status, const Error& err);

HttpResponse handleStatus(Service& service);
HttpResponse handleCheck(Service& service, const HttpRequest& request);
HttpResponse handleApplyOnline(Service& service, const HttpRequest& request);
HttpResponse handleApplyOffline(Service& service, const HttpRequest& request);
HttpResponse handleUpload(Service& service, HttpRequest& request);

}  // namespace vx::updater
