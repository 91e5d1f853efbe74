// Arbitrary bytes as one request to the dispatcher. Every input must come back as a response
// that names its own type and carries a status; unknown types must be refused as such.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "Korvane.pb.h"
#include "ServedRequests.h"
#include "communication/MessageProcessor.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "process_message_fuzz: %s: %s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::quiet_logging();
    fuzz_support::hold_motion_claim();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string request(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<google::protobuf::Message> response(MessageProcessor::process_message(request));
    if (!response) {
        fail("null response", "");
    }

    // Every response starts with header and status, so it reads back as a GenericResponse.
    Korvane::GenericResponse generic;
    if (!generic.ParseFromString(response->SerializeAsString())) {
        fail("response does not parse", response->GetDescriptor()->full_name());
    }
    if (generic.header().message_type() != response->GetDescriptor()->full_name()) {
        fail("header names another type", generic.header().message_type());
    }
    if (!generic.has_status()) {
        fail("no status", response->GetDescriptor()->full_name());
    }

    Korvane::GenericRequest parsed;
    parsed.ParseFromString(request);
    const auto* served = served_requests::find(parsed.header().message_type());
    if (served == nullptr) {
        if (generic.status().successful() || generic.status().error_message() != "Header.message_type unknown") {
            fail("unknown type not refused", parsed.header().message_type());
        }
    } else if (!generic.status().successful() && generic.status().error_message().empty()) {
        fail("failure without a reason", parsed.header().message_type());
    } else if (generic.status().successful() && response->GetDescriptor() != served->response) {
        fail("answered with another response type", response->GetDescriptor()->full_name());
    }

    fuzz_support::stop_wheels_after(request);
    fuzz_support::end_input();
    return 0;
}
