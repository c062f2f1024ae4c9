/*
 * Runs one blocking libcurl transfer per call of perform, with a new handle each time. The
 * callbacks share a Transfer on perform's stack: on_header fills the header map, on_body passes a
 * successful body to the caller's sink or keeps it in memory, and on_transfer_info asks whether to
 * cancel. A callback ends the transfer by leaving a flag or exception there, which perform
 * examines before libcurl's own result code. The URL helpers at the end parse with libcurl as
 * well, so they read an address by the same rules as the transfer.
 */
#include "http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>

#include "hub_error.h"
#include "loopback_host.h"
#include "printable.h"

namespace plumaris::hub {
namespace {

// An error page is kept up to here for the message; the rest is not read.
constexpr std::size_t kErrorPageBytes = 64 * 1024;

void global_init() {
    // curl_easy_init would otherwise do the global setup itself, which not every libcurl build
    // allows from several threads at once.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What libcurl's callbacks share with perform. The callbacks never throw: an
// exception of the caller's is kept here and raised after the transfer.
struct Transfer {
    // The three pointers are borrowed from perform and are valid only while it runs.
    CURL* curl;
    const HttpRequest* request;
    HttpResponse* response;
    int64_t received = 0;
    bool cancelled = false;
    bool body_too_long = false;
    bool error_page_cut = false;
    std::exception_ptr error{};  // what a callback caught, rethrown after the transfer
};

std::string trim(std::string s) {
    const auto not_space = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
    // The reverse search stops at the last character that is not white space, and base() points
    // just past it, so the erase takes only the tail.
    s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
    return s;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    try {
        // libcurl passes one header line per call, without a terminating zero, so the length must
        // be given.
        const std::string line(data, size * count);
        if (line.rfind("HTTP/", 0) == 0) {
            t->response->headers.clear();  // a new response (after "100 Continue")
        } else if (const auto colon = line.find(':'); colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            t->response->headers[name] = trim(line.substr(colon + 1));
        }
    } catch (...) {
        t->error = std::current_exception();
        // Returning fewer bytes than were offered makes libcurl abort the transfer; perform then
        // finds the stored exception.
        return 0;
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    try {
        long status = 0;
        // The status is read from the handle because perform fills in response.status only after
        // the transfer, too late for choosing where this chunk goes.
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        const bool success = status >= 200 && status < 300;
        if (t->request->on_body && success) {
            // Only a successful response's body goes to the caller's sink.
            t->received += static_cast<int64_t>(n);
            // The sink receives the response as its first argument, so its status must be set
            // before the call.
            t->response->status = status;
            if (!t->request->on_body(*t->response, data, n)) {
                t->response->stopped_by_sink = true;
                return 0;
            }
            return n;
        }
        const std::size_t limit = success ? t->request->max_body : kErrorPageBytes;
        // A chunk that would cross the limit is dropped whole. With 60,000 bytes of an error page
        // kept, a chunk of 16,384 would make 76,384, over 65,536, so the body stays at 60,000 and
        // the transfer stops.
        if (t->response->body.size() + n > limit) {
            (success ? t->body_too_long : t->error_page_cut) = true;
            return 0;
        }
        t->response->body.append(data, n);
    } catch (...) {
        t->error = std::current_exception();
        return 0;
    }
    return n;
}

int on_transfer_info(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    try {
        // The cancel check comes first, and when it says yes on_progress is not called. A nonzero
        // return makes libcurl abort.
        if ((t->request->cancelled && t->request->cancelled()) ||
            (t->request->on_progress && !t->request->on_progress(t->received))) {
            t->cancelled = true;
            return 1;
        }
    } catch (...) {
        t->error = std::current_exception();
        return 1;
    }
    return 0;
}

// One deleter serves the three libcurl handle types; the overload is chosen by the pointer's type.
struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies the part and frees libcurl's string. A part that is absent or cannot be read gives an
// empty string.
std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, flags) != CURLUE_OK || !text) return "";
    std::string out(text);
    curl_free(text);
    return out;
}

}  // namespace

// The map's keys are stored in lower case, so a name with capitals finds nothing. A header that is
// absent and one with an empty value look the same.
std::string HttpResponse::header(const std::string& lower_case_name) const {
    const auto it = headers.find(lower_case_name);
    return it == headers.end() ? std::string() : it->second;
}

HttpResponse perform(const HttpRequest& request) {
    global_init();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw HubError("Could not start an HTTP transfer (libcurl failed to initialise)");
    HttpResponse response;
    Transfer t{curl.get(), &request, &response};

    std::unique_ptr<curl_slist, CurlDeleter> headers;
    const auto add_header = [&headers](const std::string& h) {
        curl_slist* l = curl_slist_append(headers.get(), h.c_str());
        // Appending to a list returns its existing head, so the old pointer must be released
        // first: reset alone would free the list it is about to own. On failure the old list is
        // still valid and stays owned.
        if (l) {
            headers.release();
            headers.reset(l);
        }
    };
    if (!request.bearer_token.empty()) add_header("Authorization: Bearer " + request.bearer_token);
    add_header("Accept-Encoding: identity");  // byte ranges count bytes of the file itself

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    // libcurl keeps this pointer without copying the list, so `headers` must live until the
    // transfer is over.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, "plumaris-hub/1");
    // A redirect comes back as an ordinary 3xx response, its Location among the headers, for the
    // caller to resolve and follow.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    // Together with the next option: less than one byte per second over stall_seconds counts as a
    // stall.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_seconds));
    if (request.deadline_seconds > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(request.deadline_seconds));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_transfer_info);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // Despite its name, this option must be 0 for libcurl to call on_transfer_info at all.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    if (request.head) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    const std::string range = std::to_string(request.range_from) + "-";
    // From 1000 the text is "1000-", sent as "Range: bytes=1000-". Zero and the default of -1 send
    // no range and ask for the whole file.
    if (request.range_from > 0) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());

    const auto start = std::chrono::steady_clock::now();
    const CURLcode rc = curl_easy_perform(c);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A transfer stopped by a callback also ends with a libcurl error, so the callbacks' own
    // reasons are examined before `rc`; otherwise a cancelled download would be reported as a
    // network failure.
    if (t.error) std::rethrow_exception(t.error);
    if (t.cancelled) throw DownloadCancelled("The download was cancelled");
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    const std::string origin = printable(origin_of(request.url));
    // Both are deliberate stops, so the response is returned with what it has: the sink's verdict,
    // or the start of an error page.
    if (response.stopped_by_sink || t.error_page_cut) return response;
    if (t.body_too_long) {
        throw HubError("The answer of " + origin + " is longer than " + std::to_string(request.max_body) +
                       " bytes, more than any hub sends for it: refused (check HF_ENDPOINT)");
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        // libcurl reports a stall and a passed deadline with the same code, so the elapsed time
        // tells them apart. With a deadline of 120 s, anything from 119.5 s on counts as the
        // deadline; the half second allows for timer differences.
        if (request.deadline_seconds > 0 && seconds >= request.deadline_seconds - 0.5) {
            throw DownloadStalled("The answer of " + origin + " did not come whole within " +
                                  std::to_string(request.deadline_seconds) + " s");
        }
        throw DownloadStalled("Nothing arrived from " + origin + " for " + std::to_string(request.stall_seconds) + " s");
    }
    if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_PROXY) {
        throw HubUnreachable("Could not reach " + origin + " (" + curl_easy_strerror(rc) +
                       "): check the network connection, and HF_ENDPOINT if it is set");
    }
    if (rc != CURLE_OK) {
        throw HubUnreachable("Could not fetch " + printable(request.url) + ": " + curl_easy_strerror(rc));
    }
    return response;
}

std::string origin_of(const std::string& url) {
    std::unique_ptr<CURLU, CurlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
    std::string scheme = url_part(u.get(), CURLUPART_SCHEME);
    std::string host = url_part(u.get(), CURLUPART_HOST);
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char ch) { return std::tolower(ch); });
    const std::string port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (scheme.empty() || host.empty()) return "";
    return scheme + "://" + host + ":" + port;
}

bool is_plain_http_off_loopback(const std::string& url) {
    std::unique_ptr<CURLU, CurlDeleter> u(curl_url());
    // A URL that cannot be parsed gives false, as does any scheme other than http.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    std::string scheme = url_part(u.get(), CURLUPART_SCHEME);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (scheme != "http") return false;
    return !is_loopback_host(url_part(u.get(), CURLUPART_HOST));
}

std::string resolve_location(const std::string& base, const std::string& location) {
    std::unique_ptr<CURLU, CurlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
        throw HubError("The hub redirected " + printable(base) + " to an address that is not valid: " +
                       printable(location));
    }
    return url_part(u.get(), CURLUPART_URL);
}

std::string encode_path(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Works byte by byte, so a UTF-8 character becomes several escapes: 散 is E6 95 A3 and gives
    // "%E6%95%A3". The unsigned type keeps both hex indexes within 0 to 15. A percent sign is
    // escaped too, so text must be encoded only once.
    for (unsigned char ch : text) {
        if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~' || ch == '/') {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out;
}

}  // namespace plumaris::hub
