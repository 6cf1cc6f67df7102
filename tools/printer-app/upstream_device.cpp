// SPDX-License-Identifier: Apache-2.0
// The ipp:// and ipps:// device of the app: each job is spooled to a file
// while it is made, then sent whole to the real printer with libcups's IPP
// client. The spool file is unlinked as soon as it is open, so nothing of a
// job outlives it, whatever ends the server.
#include "upstream_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include <cups/cups.h>

namespace zel_printer {

namespace {

// State of one opened device: split_uri fills the address, open_device hands it to PAPPL as the
// device's data, and close_device deletes it. The address stays fixed after opening. The spool
// fields belong to whichever job holds busy: upstream_begin sets them, write_device adds the
// bytes, and upstream_deliver or upstream_drop clears them.
struct upstream {
    std::string uri;
    std::string scheme, host, resource;
    int port = 631;
    // Locked in one function and unlocked in another, so no scoped lock is used. The thread that
    // got true from upstream_begin must be the one that calls upstream_deliver or upstream_drop,
    // and it must call exactly one of them.
    std::mutex busy;  // held by the job being made, from begin to deliver or drop
    int spool = -1;   // the job's spool file, unlinked
    std::string format;
    // Stays set once a write has failed, so upstream_deliver can reject the whole job even if
    // later writes succeed.
    bool write_failed = false;
};

// Splits an ipp or ipps URI. False for anything else.
bool split_uri(const char* uri, upstream* device) {
    // The parts go to local buffers first, and the device is filled in only after every check has
    // passed. A false return leaves it as it was.
    char scheme[32], userpass[256], host[256], resource[1024];
    int port = 0;
    if (httpSeparateURI(HTTP_URI_CODING_ALL, uri, scheme, sizeof scheme, userpass, sizeof userpass, host,
                        sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK)
        return false;
    // strcmp gives 0 for a match, so this rejects a scheme that differs from both names.
    if (std::strcmp(scheme, "ipp") && std::strcmp(scheme, "ipps")) return false;
    if (!host[0]) return false;
    device->uri = uri;
    device->scheme = scheme;
    device->host = host;
    device->port = port > 0 ? port : 631;
    device->resource = resource[0] ? resource : "/";
    return true;
}

// Opens a new connection that the caller must close with httpClose, or returns null on failure. An
// ipps address insists on encryption from the start, while an ipp address uses it only if the
// other side asks. The address family is left open, so IPv4 and IPv6 both work.
http_t* connect_to(const upstream& device, int timeout_ms) {
    const http_encryption_t encryption = device.scheme == "ipps" ? HTTP_ENCRYPTION_ALWAYS : HTTP_ENCRYPTION_IF_REQUESTED;
    return httpConnect2(device.host.c_str(), device.port, nullptr, AF_UNSPEC, encryption, 1, timeout_ms, nullptr);
}

bool open_device(pappl_device_t* device, const char* device_uri, const char* name) {
    (void)name;
    // The nothrow form gives null when memory runs out, so the failure is reported through PAPPL
    // and no exception crosses its C callback.
    upstream* state = new (std::nothrow) upstream;
    if (!state) {
        papplDeviceError(device, "Out of memory for the printer's connection.");
        return false;
    }
    if (!split_uri(device_uri, state)) {
        papplDeviceError(device, "\"%s\" is not an ipp:// or ipps:// printer address.", device_uri);
        delete state;
        return false;
    }
    // From here the device owns the state, and close_device frees it. The failure paths above set
    // no data, so they free it themselves.
    papplDeviceSetData(device, state);
    return true;
}

void close_device(pappl_device_t* device) {
    upstream* state = static_cast<upstream*>(papplDeviceGetData(device));
    if (!state) return;
    // A spool still open here belongs to a job that was neither delivered nor dropped. It has no
    // name any more, so closing the descriptor also releases its disk space.
    if (state->spool >= 0) close(state->spool);
    delete state;
    // Cleared so that a later papplDeviceGetData finds null and not a freed pointer.
    papplDeviceSetData(device, nullptr);
}

ssize_t read_device(pappl_device_t* device, void* buffer, size_t bytes) {
    (void)device;
    (void)buffer;
    (void)bytes;
    return 0;  // the printer's answers come with each request, not as a back channel
}

// Appends to the current job's spool file and sends nothing over the network. It returns either
// the full count or -1, never a partial count.
ssize_t write_device(pappl_device_t* device, const void* buffer, size_t bytes) {
    upstream* state = static_cast<upstream*>(papplDeviceGetData(device));
    // The spool is -1 outside the span from upstream_begin to upstream_deliver or upstream_drop,
    // so bytes written then have no job to belong to and are turned away.
    if (!state || state->spool < 0) {
        if (state) state->write_failed = true;
        return -1;
    }
    const unsigned char* bytes_left = static_cast<const unsigned char*>(buffer);
    size_t left = bytes;
    while (left > 0) {
        // write may take less than it was given. For 8192 bytes it might take 5000, and the next
        // turn then offers the remaining 3192 from where it stopped.
        const ssize_t written = write(state->spool, bytes_left, left);
        // A signal arriving before any byte was written is no failure, so the same bytes are
        // offered again.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            state->write_failed = true;
            return -1;
        }
        bytes_left += written;
        left -= (size_t)written;
    }
    return (ssize_t)bytes;
}

pappl_preason_t device_status(pappl_device_t* device) {
    (void)device;
    return PAPPL_PREASON_NONE;
}

char* device_id(pappl_device_t* device, char* buffer, size_t size) {
    (void)device;
    // A buffer of size 0 has no room even for the terminator, so it is left untouched.
    if (size) buffer[0] = '\0';
    return buffer;
}

// Whether an answer means "later": the printer is busy or not taking jobs now.
bool answer_is_busy(ipp_status_t status) {
    // These answers lead to retries with no limit on their number. Any other error status counts
    // as a refusal and ends the job at the first answer.
    return status == IPP_STATUS_ERROR_BUSY || status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE ||
           status == IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS;
}

// The outcome steers the loop in upstream_deliver: sent and refused end it, busy repeats it until
// the job is cancelled, and unreachable repeats it up to a fixed count.
enum class send_result { sent,
                         busy,
                         unreachable,
                         refused };

// One Print-Job request with the whole spool file as its document.
send_result send_once(upstream* state, pappl_job_t* job, off_t length, std::string* reason) {
    // Each attempt makes its own connection, waiting up to 30 seconds for it, so a retry does not
    // depend on one that broke earlier.
    http_t* http = connect_to(*state, 30000);
    if (!http) {
        *reason = std::string("cannot connect to ") + state->host + ":" + std::to_string(state->port) + " (" +
                  cupsLastErrorString() + ")";
        return send_result::unreachable;
    }
    ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, state->uri.c_str());
    const char* user = papplJobGetUsername(job);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 user && *user ? user : "zel-printer-app");
    const char* name = papplJobGetName(job);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, name && *name ? name : "Untitled");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, state->format.c_str());

    // The length is that of the whole body: the request and the document.
    const size_t body = ippLength(request) + (size_t)length;
    http_status_t http_status = cupsSendRequest(http, request, state->resource.c_str(), body);
    std::vector<unsigned char> buffer(65536);
    off_t sent = 0;
    bool read_failed = false;
    // The file offset is at the end after spooling, or wherever an earlier attempt stopped.
    // Without the rewind, a retry would send only the tail of the job or nothing.
    if (lseek(state->spool, 0, SEEK_SET) != 0) read_failed = true;
    // HTTP_STATUS_CONTINUE means that the server still accepts data. Any other status stops the
    // upload early. A job of 150000 bytes goes out as 65536, 65536 and 18928.
    while (!read_failed && http_status == HTTP_STATUS_CONTINUE && sent < length) {
        const ssize_t got = read(state->spool, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        // End of file before length bytes is a failure too, because the request has already
        // announced a body of that size.
        if (got <= 0) {
            read_failed = true;
            break;
        }
        http_status = cupsWriteRequestData(http, reinterpret_cast<const char*>(buffer.data()), (size_t)got);
        sent += got;
    }
    send_result result;
    // Tested before the HTTP status, which may still be CONTINUE when the read failed. The result
    // is refused because another attempt would read the same file.
    if (read_failed) {
        *reason = "the job's spool file could not be read back";
        result = send_result::refused;
    } else if (http_status != HTTP_STATUS_CONTINUE) {
        *reason = std::string("the connection to the printer failed (") + httpStatus(http_status) + ")";
        result = send_result::unreachable;
    } else {
        ipp_t* response = cupsGetResponse(http, state->resource.c_str());
        // Read straight after the response, because cupsLastError reports on the latest CUPS
        // request of this thread.
        const ipp_status_t status = cupsLastError();
        // The successful IPP codes are a range that ends at this value, so success with a warning,
        // such as an ignored attribute, also counts as delivered.
        if (status <= IPP_STATUS_OK_EVENTS_COMPLETE) {
            ipp_attribute_t* id = ippFindAttribute(response, "job-id", IPP_TAG_INTEGER);
            papplLogJob(job, PAPPL_LOGLEVEL_INFO, "Delivered %lld bytes to %s as job %d.", (long long)length,
                        state->uri.c_str(), id ? ippGetInteger(id, 0) : 0);
            result = send_result::sent;
        } else {
            *reason = std::string("the printer refused the job: ") + ippErrorString(status) + " (" +
                      cupsLastErrorString() + ")";
            result = answer_is_busy(status) ? send_result::busy : send_result::refused;
        }
        ippDelete(response);
    }
    httpClose(http);
    return result;
}

// Call this only while busy is held. Setting spool to -1 makes write_device reject stray writes
// and keeps close_device from closing the same descriptor twice.
void end_spool(upstream* state) {
    if (state->spool >= 0) close(state->spool);
    state->spool = -1;
    state->write_failed = false;
}

}  // namespace

void add_upstream_schemes() {
    // PAPPL drops its own schemes when the first scheme is added, unless they
    // have been set up already: asking about one sets them up.
    papplDeviceIsSupported("file:///dev/null");
    // Both schemes share one set of callbacks. The difference appears only in connect_to, which
    // looks at the scheme that split_uri stored.
    papplDeviceAddScheme("ipp", PAPPL_DEVTYPE_CUSTOM_NETWORK, nullptr, open_device, close_device, read_device,
                         write_device, device_status, device_id);
    papplDeviceAddScheme("ipps", PAPPL_DEVTYPE_CUSTOM_NETWORK, nullptr, open_device, close_device, read_device,
                         write_device, device_status, device_id);
}

bool upstream_begin(pappl_device_t* device, pappl_job_t* job, const char* format) {
    upstream* state = static_cast<upstream*>(papplDeviceGetData(device));
    if (!state) {
        papplJobSetMessage(job, "The printer's address is not an ipp:// or ipps:// URI.");
        return false;
    }
    // Blocks while another job on this device is being made or delivered, which can last as long
    // as that job waits for a busy printer.
    state->busy.lock();
    char path[1024];
    char name[64];
    // The job's number is part of the name, so spool files of different jobs of a printer do not
    // collide before they are unlinked.
    std::snprintf(name, sizeof name, "zel-upstream-%d", papplJobGetID(job));
    // PAPPL names the file in the spool directory and opens it for writing;
    // the upload reads it back, so it is opened again for both.
    int fd = papplPrinterOpenFile(papplJobGetPrinter(job), path, sizeof path, nullptr, name, "spool", "w");
    if (fd >= 0) {
        close(fd);
        // O_NOFOLLOW makes the second open fail if the name has become a symbolic link, and
        // O_CLOEXEC keeps the descriptor out of programs the server starts.
        fd = open(path, O_RDWR | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    }
    // Catches a failure of either open, since fd holds the result of the last one tried. The lock
    // must be released here, because a caller that gets false calls neither upstream_deliver nor
    // upstream_drop.
    if (fd < 0) {
        papplJobSetMessage(job, "Unable to make the job's spool file: %s", std::strerror(errno));
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to make the job's spool file %s: %s", path,
                    std::strerror(errno));
        state->busy.unlock();
        return false;
    }
    unlink(path);
    state->spool = fd;
    state->format = format;
    state->write_failed = false;
    return true;
}

bool upstream_deliver(pappl_device_t* device, pappl_job_t* job) {
    upstream* state = static_cast<upstream*>(papplDeviceGetData(device));
    // PAPPL buffers device writes, so the last bytes may reach write_device only now. The flush
    // must come before the checks below, or the file could be measured short and a failed last
    // write missed.
    papplDeviceFlush(device);
    bool delivered = false;
    struct stat info;
    if (state->write_failed || fstat(state->spool, &info) != 0) {
        papplJobSetMessage(job, "Not delivered: the job could not be written to its spool file.");
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Not delivered: the job could not be written to its spool file.");
    } else {
        // Busy answers are retried until the job is cancelled; an unreachable
        // printer is tried five times, 1, 2, 4 and 8 seconds apart.
        int unreachable = 0;
        // Only unreachable results double the delay, so a printer that is just busy is asked again
        // after 1 second each time. The unreachable count is not reset by a busy answer in
        // between: the five are counted over the whole job.
        int delay = 1;
        std::string reason;
        for (;;) {
            const send_result result = send_once(state, job, info.st_size, &reason);
            if (result == send_result::sent) {
                delivered = true;
                break;
            }
            if (result == send_result::refused) break;
            if (result == send_result::unreachable && ++unreachable >= 5) break;
            papplLogJob(job, PAPPL_LOGLEVEL_INFO, "Printer %s: %s; trying again in %d s.", state->uri.c_str(),
                        reason.c_str(), delay);
            papplJobSetMessage(job, "Waiting for the printer: %s", reason.c_str());
            // The wait is cut into tenths of a second so that a cancel is noticed quickly. A delay
            // of 8 gives up to 80 short sleeps.
            for (int tenth = 0; tenth < delay * 10 && !papplJobIsCanceled(job); ++tenth)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (papplJobIsCanceled(job)) {
                // Replaces the printer's last answer, so the final message names the cancel as the
                // cause.
                reason = "the job was cancelled before the printer took it";
                break;
            }
            if (result == send_result::unreachable) delay = delay < 8 ? delay * 2 : 8;
        }
        if (delivered) {
            papplJobSetMessage(job, "Delivered to %s.", state->uri.c_str());
        } else {
            papplJobSetMessage(job, "Not delivered: %s.", reason.c_str());
            papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Not delivered to %s: %s.", state->uri.c_str(), reason.c_str());
        }
    }
    // The spool is closed before the lock is released. In the other order, the next job could
    // store its own descriptor and have it closed here.
    end_spool(state);
    state->busy.unlock();
    return delivered;
}

void upstream_drop(pappl_device_t* device, pappl_job_t* job) {
    upstream* state = static_cast<upstream*>(papplDeviceGetData(device));
    // Nothing to unlock here: upstream_begin returns false for a device without state before it
    // takes the lock.
    if (!state) return;
    // Empties PAPPL's write buffer into the spool that is about to be thrown away, so that no
    // leftover bytes end up in the next job's file.
    papplDeviceFlush(device);
    papplLogJob(job, PAPPL_LOGLEVEL_INFO, "Nothing of the job was sent to %s.", state->uri.c_str());
    end_spool(state);
    state->busy.unlock();
}

bool query_upstream(const char* uri, int timeout_ms, upstream_caps* caps) {
    // A temporary used only for its address. It shares nothing with an opened device and takes no
    // lock, so a query need not wait for a job being delivered.
    upstream device;
    if (!split_uri(uri, &device)) return false;
    http_t* http = connect_to(device, timeout_ms);
    if (!http) return false;
    static const char* const wanted[] = {"media-supported", "pwg-raster-document-resolution-supported",
                                         "pwg-raster-document-type-supported", "print-color-mode-supported",
                                         "document-format-supported", "printer-make-and-model",
                                         "urf-supported", "media-bottom-margin-supported",
                                         "media-left-margin-supported", "media-right-margin-supported",
                                         "media-top-margin-supported"};
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  (int)(sizeof wanted / sizeof *wanted), nullptr, wanted);
    // cupsDoRequest frees the request itself. The response is separate from the connection, which
    // can therefore be closed before the response is read.
    ipp_t* response = cupsDoRequest(http, request, device.resource.c_str());
    httpClose(http);
    // A printer can send a full response that carries an error status, so both are tested.
    // ippDelete accepts null.
    if (!response || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
        ippDelete(response);
        return false;
    }
    // Starts from the defaults in upstream_caps, which remain wherever the printer leaves an
    // attribute out. The caller's caps is written only at the end, so it is unchanged on a false
    // return.
    upstream_caps found;
    if (ipp_attribute_t* media = ippFindAttribute(response, "media-supported", IPP_TAG_ZERO))
        for (int i = 0; i < ippGetCount(media); ++i)
            if (const char* value = ippGetString(media, i, nullptr)) found.media.push_back(value);
    if (ipp_attribute_t* res = ippFindAttribute(response, "pwg-raster-document-resolution-supported", IPP_TAG_RESOLUTION))
        for (int i = 0; i < ippGetCount(res); ++i) {
            ipp_res_t units;
            int y = 0;
            const int x = ippGetResolution(res, i, &y, &units);
            // Keeps only square resolutions in dots per inch: 600x600 dpi is taken, while 600x1200
            // dpi and any value per centimetre are skipped.
            if (units == IPP_RES_PER_INCH && x == y && x >= 72 && x <= 2400) found.resolutions.push_back(x);
        }
    if (ipp_attribute_t* types = ippFindAttribute(response, "pwg-raster-document-type-supported", IPP_TAG_ZERO)) {
        found.color = ippContainsString(types, "srgb_8");
        found.gray = ippContainsString(types, "sgray_8");
        // A list that names neither of these two types tells nothing useful here, so both stay
        // allowed.
        if (!found.color && !found.gray) found.color = found.gray = true;
    }
    if (ipp_attribute_t* formats = ippFindAttribute(response, "document-format-supported", IPP_TAG_MIMETYPE)) {
        found.pdf = ippContainsString(formats, "application/pdf");
        found.pwg = ippContainsString(formats, "image/pwg-raster");
        found.urf = ippContainsString(formats, "image/urf");
    }
    // A printer that takes Apple raster alone says its resolutions and
    // colour modes in urf-supported: "RS300-600", "SRGB24", "W8".
    if (ipp_attribute_t* urf = ippFindAttribute(response, "urf-supported", IPP_TAG_KEYWORD); urf && !found.pwg) {
        bool srgb = false, w8 = false;
        for (int i = 0; i < ippGetCount(urf); ++i) {
            const char* value = ippGetString(urf, i, nullptr);
            if (!value) continue;
            if (!std::strcmp(value, "SRGB24")) srgb = true;
            if (!std::strcmp(value, "W8")) w8 = true;
            // Resolutions found in the PWG attribute take precedence, and after one RS value has
            // filled the list, later ones are ignored.
            if (!std::strncmp(value, "RS", 2) && found.resolutions.empty()) {
                const char* p = value + 2;
                // For "RS300-600", the first turn reads 300 and steps over the hyphen, and the
                // second reads 600 and stops at the end of the string. A value outside 72 to 2400
                // is skipped without ending the walk.
                while (*p) {
                    char* end = nullptr;
                    const long dpi = std::strtol(p, &end, 10);
                    // No digits were read, so p would never advance.
                    if (end == p) break;
                    if (dpi >= 72 && dpi <= 2400) found.resolutions.push_back((int)dpi);
                    p = *end == '-' ? end + 1 : end;
                    if (*end != '-') break;
                }
            }
        }
        // With neither word present, the earlier colour and gray values stand. SRGB24 alone gives
        // colour without gray, and W8 alone gives the reverse.
        if (srgb || w8) {
            found.color = srgb;
            found.gray = w8 || !srgb;
        }
    }
    // Starts true and is cleared by the first margin whose list lacks 0. An attribute that is
    // absent counts as lacking it, so all four must be reported.
    found.borderless = true;
    for (const char* name : {"media-bottom-margin-supported", "media-left-margin-supported",
                             "media-right-margin-supported", "media-top-margin-supported"})
        found.borderless = found.borderless && ippContainsInteger(ippFindAttribute(response, name, IPP_TAG_INTEGER), 0);
    if (ipp_attribute_t* model = ippFindAttribute(response, "printer-make-and-model", IPP_TAG_TEXT))
        if (const char* value = ippGetString(model, 0, nullptr)) found.make_and_model = value;
    // The values from ippGetString belong to the response, so they were copied into std::string
    // objects before this.
    ippDelete(response);
    *caps = found;
    return true;
}

}  // namespace zel_printer
