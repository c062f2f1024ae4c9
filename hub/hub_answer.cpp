/*
 * Turns an HTTP response that did not succeed into the exception whose message a user reads.
 * answer_of reduces the response to a HubAnswer of status, error code and reason; refuse then
 * builds the message from that and throws. Text taken from the response goes through printable
 * before it is stored, so refuse can quote it as it stands. Nothing is shared between calls. The
 * type thrown depends on the status alone: HubRefusal for those is_refusal names, HubError for the
 * rest.
 */
#include "hub_answer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "hub_error.h"
#include "printable.h"

namespace plumaris::hub {
namespace {

// Counted before escaping and without the three dots, so a finished reason can be longer than
// this.
constexpr std::size_t kReasonBytes = 300;

std::string trimmed(std::string s) {
    // Takes unsigned char because std::isspace is undefined for negative char values, which UTF-8
    // bytes can be.
    const auto not_space = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
    // base() gives the position just after the last non-space, so only the tail goes.
    s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
    return s;
}

// `text` as a reason: escaped, and cut to a line's length; empty for a page
// of markup.
std::string as_reason(std::string text) {
    text = trimmed(std::move(text));
    // Tested after trimming, so blank lines before the markup do not hide it.
    if (text.empty() || text.front() == '<') return "";
    if (text.size() > kReasonBytes) {
        // text[cut] is the first byte dropped. If a three-byte character fills bytes 299 to 301,
        // text[300] is a continuation byte, so cut steps back to 299 and the whole character is
        // left out.
        std::size_t cut = kReasonBytes;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters
        text = text.substr(0, cut) + "...";
    }
    // Escaping comes after the cut, so the cut cannot split an escape sequence.
    return printable(text);
}

bool is_refusal(long status) { return status == 401 || status == 403 || status == 404 || status == 410; }

}  // namespace

HubAnswer answer_of(const HttpResponse& response) {
    HubAnswer a;
    a.status = response.status;
    a.error_code = printable(response.header("x-error-code").substr(0, 64));
    a.reason = as_reason(response.header("x-error-message"));
    // The header's words win; the body is looked at only when the header gave none.
    if (!a.reason.empty()) return a;
    const std::string type = response.header("content-type");
    // A body that opens with a brace is tried as JSON even when its content type says otherwise.
    if (type.find("json") != std::string::npos || (!response.body.empty() && response.body.front() == '{')) {
        // With exceptions turned off, a broken body yields a discarded value, which fails
        // is_object and leaves the reason empty.
        const auto json = nlohmann::json::parse(response.body, nullptr, false);
        if (json.is_object() && json.contains("error") && json["error"].is_string()) {
            a.reason = as_reason(json["error"].get<std::string>());
        }
    } else if (type.empty() || type.rfind("text/plain", 0) == 0) {
        a.reason = as_reason(response.body);
    }
    return a;
}

std::string status_text(long status) {
    switch (status) {
        case 400: return "400 Bad Request";
        case 401: return "401 Unauthorized";
        case 403: return "403 Forbidden";
        case 404: return "404 Not Found";
        case 410: return "410 Gone";
        case 429: return "429 Too Many Requests";
        case 500: return "500 Internal Server Error";
        case 502: return "502 Bad Gateway";
        case 503: return "503 Service Unavailable";
        case 504: return "504 Gateway Timeout";
        default: return std::to_string(status);
    }
}

void refuse(const HubSettings& settings, const std::string& repo, const std::string& what, const HubAnswer& answer) {
    const std::string endpoint = printable(settings.endpoint);
    const std::string page = endpoint + "/" + repo;
    // What the hub answered, in its own terms: status, code, words.
    std::string said = status_text(answer.status);
    if (!answer.error_code.empty()) said += " (" + answer.error_code + ")";
    // For example, status 403 with code GatedRepo and reason "No access" reads: 403 Forbidden
    // (GatedRepo), saying "No access".
    said += answer.reason.empty() ? ", giving no reason" : ", saying \"" + answer.reason + "\"";
    const std::string answered = "the hub answered " + said + " to the request for " + what;
    // The same plain-HTTP test makes HubApi::token_for hold the token back, so the message agrees
    // with what was sent.
    const bool token_withheld = !settings.token.empty() && is_plain_http_off_loopback(settings.endpoint);
    const std::string withheld = token_withheld ? ". Your token was not sent, because HF_ENDPOINT is plain HTTP to "
                                                  "another machine: use https"
                                                : "";
    const auto refusal = [&](const std::string& message) {
        return HubRefusal(message + withheld, repo, answer.status, answer.error_code, answer.reason);
    };
    // Decided before the code is read: a 503 is a HubError whatever error code comes with it.
    if (!is_refusal(answer.status)) {
        throw HubError("The hub at " + endpoint + " did not serve " + what + " of " + repo + ": it answered " + said +
                       "; try again later");
    }
    const std::string& code = answer.error_code;
    if (code == "GatedRepo") {
        // A withheld token counts as none here, because the hub judged a request that carried no
        // token.
        if (settings.token.empty() || token_withheld) {
            throw refusal("Repository " + repo + " is gated: " + answered + ". Accept its conditions at " + page +
                          " while logged in, then set HF_TOKEN to an access token of yours and pull again");
        }
        throw refusal("Your token (HF_TOKEN or the hub's token file) gives no access to repository " + repo +
                      ", which is gated: " + answered + ". Accept its conditions at " + page +
                      ", or use a token of an account that has access");
    }
    if (code == "RepoNotFound") {
        const bool anonymous = settings.token.empty();
        throw refusal("The hub at " + endpoint + " has no repository " + repo + " that it shows " +
                      (anonymous ? "without a token" : "to your token") + ": " + answered + ". Check the name" +
                      (anonymous ? "; a private repository answers the same, so for one of yours set HF_TOKEN to an "
                                   "access token of yours"
                                 : ""));
    }
    if (code == "RevisionNotFound") {
        throw refusal("Repository " + repo + " has no such revision: " + answered +
                      ". Give a branch, tag or commit it has with --revision");
    }
    if (code == "EntryNotFound") throw refusal("Repository " + repo + " has no file " + what + ": " + answered);
    // Reached with an empty or unlisted code: the message repeats the answer and names no cause.
    throw refusal("The hub at " + endpoint + " did not serve " + what + " of repository " + repo + ": it answered " +
                  said);
}

}  // namespace plumaris::hub
