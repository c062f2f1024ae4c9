/*
 * Downloads a hub repository into a variant's directory or one given by path. The callbacks join
 * hub::pull to the rest: progress redraws the terminal line and returns false once interrupted,
 * cancelled reports the same interrupt, check loads the directory it is given as a model, and note
 * ends the redrawn line before printing its text. All messages go to standard error.
 */
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>

#include "variants.h"
#include "commands.h"
#include "interrupt.h"
#include "hub_error.h"
#include "language_model.h"
#include "model_choice.h"
#include "pull.h"

namespace plumaris::cli {
namespace {

struct PullOptions {
    std::string repo;
    std::string revision = "main";
    std::string variant;
    std::string out;
    bool no_wait = false;
};

std::string megabytes(int64_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1e6);
    return buf;
}

// One line on the terminal, redrawn: file, bytes, rate and time left.
class ProgressLine {
public:
    // Returns true on every path, so the progress callback can pass the result on as "continue".
    // Within one file, redraws are at least 100 ms apart, except that the update where received
    // equals total is drawn at once, so the line does not stop short of 100%.
    bool update(const hub::PullProgress& p) {
        using clock = std::chrono::steady_clock;
        const auto now = clock::now();
        if (p.file != file_) {
            if (!file_.empty()) std::fputc('\n', stderr);
            file_ = p.file;
            start_ = now;
            // Bytes present at a file's first update are left out of the rate. A file resumed at
            // 300 MB that stands at 320 MB ten seconds later shows 2.0 MB/s, not 32.
            first_bytes_ = p.received;
        } else if (now - last_ < std::chrono::milliseconds(100) && p.received != p.total) {
            return true;
        }
        last_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        // No rate is shown for the first 0.2 seconds, when the elapsed time is too near zero to
        // divide by.
        const double rate = seconds > 0.2 ? static_cast<double>(p.received - first_bytes_) / seconds : 0.0;
        std::string line = "\r[" + std::to_string(p.index) + "/" + std::to_string(p.count) + "] " + p.file + "  " +
                           megabytes(p.received);
        // A negative total counts as an unknown size and shows no percentage; a total of zero
        // shows 100% instead of dividing by zero.
        if (p.total >= 0) {
            const int percent = p.total ? static_cast<int>(100 * p.received / p.total) : 100;
            line += " of " + megabytes(p.total) + " (" + std::to_string(percent) + "%)";
        }
        if (rate > 0) {
            line += "  " + megabytes(static_cast<int64_t>(rate)) + "/s";
            if (p.total > p.received) {
                // With 150 MB left at 2 MB/s this is 75 seconds, shown as "1m15s left".
                const auto left = static_cast<long long>(static_cast<double>(p.total - p.received) / rate);
                line += "  " + std::to_string(left / 60) + "m" + std::to_string(left % 60) + "s left";
            }
        }
        // The carriage return at the start of the line goes back to the first column, and the
        // escape sequence erases what a longer previous line left behind.
        std::fprintf(stderr, "%s\033[K", line.c_str());
        std::fflush(stderr);
        return true;
    }
    // Clearing the name makes a second call do nothing, and lets a later update start afresh
    // without an extra line break.
    void finish() {
        if (!file_.empty()) std::fputc('\n', stderr);
        file_.clear();
    }

private:
    std::string file_;
    std::chrono::steady_clock::time_point start_, last_;
    int64_t first_bytes_ = 0;
};

}  // namespace

void add_pull_command(CLI::App& app) {
    auto* cmd = app.add_subcommand(
        "pull",
        "Download a model repository from the hub ($HF_ENDPOINT, else https://huggingface.co) into a variant or a "
        "directory; an interrupted pull resumes, an unchanged one downloads nothing");
    auto o = std::make_shared<PullOptions>();
    cmd->add_option("repo", o->repo, "Repository id, owner/name")->required();
    cmd->add_option("--revision", o->revision, "Branch, tag or commit")->capture_default_str();
    auto* variant = cmd->add_option("--variant", o->variant, "Variant to pull into: its name as the window shows it, or its prefix")
                        ->check(CLI::Validator([](std::string& name) { return check_variant_name(name); }, "VARIANT",
                                               "variant name"));
    auto* out = cmd->add_option("--out", o->out, "Model directory to pull into");
    variant->excludes(out);
    cmd->add_flag("--no-wait", o->no_wait, "Refuse, rather than wait, when another pull into the same directory runs");
    cmd->callback([o, variant, out] {
        // The excludes above refuses both options together; this refuses neither, so exactly one
        // of them names the target.
        if (!*variant && !*out) throw CLI::RequiredError("--variant NAME or --out DIR");
        const std::string target = *variant ? user_variant_dir(o->variant) : o->out;
        const InterruptWatch interrupt;
        const bool terminal = ::isatty(STDERR_FILENO) != 0;
        ProgressLine line;
        hub::PullCallbacks callbacks;
        callbacks.progress = [&](const hub::PullProgress& p) {
            if (interrupt.interrupted()) return false;
            // When standard error is not a terminal nothing is drawn and the download simply goes
            // on.
            return !terminal || line.update(p);
        };
        callbacks.cancelled = [&interrupt] { return interrupt.interrupted(); };
        // The loaded model is discarded; only an exception from the load tells hub::pull anything.
        callbacks.check = [](const std::string& dir) { load_model_directory(dir); };
        callbacks.note = [&](const std::string& text) {
            line.finish();
            std::cerr << text << std::endl;
        };
        const hub::HubApi api(hub::HubSettings::from_environment());
        try {
            const auto result = hub::pull(api, {o->repo, o->revision, target, !o->no_wait}, callbacks);
            if (!result.up_to_date) std::cerr << megabytes(result.downloaded_bytes) << " downloaded" << std::endl;
        } catch (const hub::DownloadCancelled&) {
            // This handler must precede the catch-all. It throws the same type again, with a
            // message that names the directory where the partial download is kept.
            line.finish();
            throw hub::DownloadCancelled("Interrupted: what was downloaded is kept in " +
                                         hub::staging_directory(target) + "; pull again to resume");
        } catch (...) {
            line.finish();
            throw;
        }
    });
}

}  // namespace plumaris::cli
