// Putting a prepared release into service: Compose validation, database
// passwords, RudoVO initialisation, migrations, start and restart.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/io.h"
#include "product/compose.h"
#include "product/config.h"
#include "product/paths.h"
#include "workflow/plan.h"

namespace vx::product {

// The steps capture the configuration by reference: it lives for the run.
workflow::Step validateComposeStep(const Config& config, const Paths& paths);
workflow::Step applyServicesStep(const Config& config, const Paths& paths);
workflow::Step rollbackServicesStep(const Config& config, const Paths& paths);

// Starts the database service, waits until it answers and sets its role's
// password to the one its container was given.
Error syncDatabasePassword(const Context& ctx, Writer& output, const std::string& service,
                           std::chrono::nanoseconds timeout, const ComposeStack& stack);

// Fills a new RudoVO from the chosen source, migrates it, starts its API and
// makes sure the API's host port is the configured one.
Error initializeRudoVO(const Context& ctx, Writer& output, const Config& config, const Paths& paths,
                       const ComposeStack& stack);

// "empty", "file" or "remote" for the configured source.
Result<std::string> selectRudoVOSource(const Config& config, const Paths& paths);
// The directory of rudovo.dump and its checksum: PRIVATE_DUMP_DIR, relative
// to the release root unless absolute.
Result<std::string> rudoVODumpDirectory(const Paths& paths);
// True for a regular file, symbolic links followed.
bool regularFile(const std::string& path);

// Recreates the service once when Compose does not report `expected` as
// the host port of `containerPort`.
Error ensureComposePort(const Context& ctx, Writer& output, const std::string& service,
                        const std::string& containerPort, const ComposeStack& stack, const std::string& expected);
// The port of a "host:port" answer; empty when it is not one.
std::string publishedPort(std::string_view text);

// Calls `probe` at once and then every two seconds until it succeeds.
// Fails with "timeout after <timeout>: <last probe error>", or the
// context's error when the caller's context ends.
Error waitUntil(const Context& ctx, std::chrono::nanoseconds timeout, const std::function<Error()>& probe);

// Database scripts run inside the containers; the passwords stay in the
// containers' own environment.
extern const std::string_view kReadinessScript;
extern const std::string_view kPasswordSyncScript;
extern const std::string_view kRudoVOExistsQuery;

}  // namespace vx::product
