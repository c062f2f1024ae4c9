/*
 * Hands out one shared logger, built on the first call and kept from then on; the static
 * initializer runs once even when several threads arrive together.
 */
#include "tokenizer_log.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace plumaris {

std::shared_ptr<spdlog::logger> tokenizer_logger() {
    static const std::shared_ptr<spdlog::logger> logger = [] {
        auto made = std::make_shared<spdlog::logger>("plumaris.tokenizer",
                                                     std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
        made->set_level(spdlog::level::warn);
        return made;
    }();
    return logger;
}

}  // namespace plumaris
