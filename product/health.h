// Whether the running product answers over HTTP.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/io.h"
#include "product/compose.h"
#include "product/config.h"
#include "product/paths.h"
#include "workflow/plan.h"

namespace vx::product {

// "health": waits for the RudoVO API, the product API and the web client.
workflow::Step healthStep(const Config& config, const Paths& paths);

// Waits for the three endpoints on 127.0.0.1 up to the configured timeout;
// on failure writes the diagnostics before returning the wait's error.
Error runHealth(const Context& ctx, Writer& output, const Config& config, const Paths& paths);

// Container lists and recent logs of both stacks; results are ignored.
void writeDiagnostics(const Context& ctx, Writer& output, const ComposeStack& main, const ComposeStack& rudoVO);

}  // namespace vx::product
