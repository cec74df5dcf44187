// A policy-status message as the module reads and writes it, next to the floor
// it stands on: a bare parse (and a bare build and print) of the same text with
// the XML library alone, in the same run.
#include "ipc/envelope.h"

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <string>

using namespace Common;

namespace {

const std::string kMessage = "<Message><Header><Source>3</Source><Destination>32</Destination></Header>"
                             "<Data><Action ID=\"3000\"><Version>1.0.12</Version><Status>1</Status></Action>"
                             "</Data></Message>";

class StringWriter final : public pugi::xml_writer {
public:
    explicit StringWriter(std::string& out) : out_(out) {}
    void write(const void* data, std::size_t size) override {
        out_.append(static_cast<const char*>(data), size);
    }

private:
    std::string& out_;
};

// Reference: the library's parse of the text into a fresh document.
void BM_BareParse(benchmark::State& state) {
    for (auto _ : state) {
        pugi::xml_document document;
        pugi::xml_parse_result result = document.load_buffer(kMessage.data(), kMessage.size());
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_BareParse);

// The receiver: the text parsed, the header and the policy status read out.
void BM_ParsePolicyStatus(benchmark::State& state) {
    for (auto _ : state) {
        XmlElement message = Rules::ParseMessage(kMessage);
        CMessageHeader header;
        CXMLPolicyStatus status;
        LoadFrom(status, Rules::OpenEnvelope(message, header).Child("Action"));
        benchmark::DoNotOptimize(status.status + header.destination);
    }
}
BENCHMARK(BM_ParsePolicyStatus);

// Reference: the same tree built and printed with the library alone.
void BM_BareBuildAndPrint(benchmark::State& state) {
    for (auto _ : state) {
        pugi::xml_document document;
        pugi::xml_node message = document.append_child("Message");
        pugi::xml_node header = message.append_child("Header");
        header.append_child("Source").text().set("3");
        header.append_child("Destination").text().set("32");
        pugi::xml_node action = message.append_child("Data").append_child("Action");
        action.append_attribute("ID") = "3000";
        action.append_child("Version").text().set("1.0.12");
        action.append_child("Status").text().set("1");
        std::string out;
        StringWriter writer(out);
        message.print(writer, "", pugi::format_raw);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_BareBuildAndPrint);

// The sender: the message built from the record and printed in its wire form.
void BM_SerialisePolicyStatus(benchmark::State& state) {
    CXMLPolicyStatus status;
    status.version = "1.0.12";
    status.status = 1;
    for (auto _ : state) {
        std::string out = Rules::SerialiseMessage(Rules::BuildMessage(3, 32, kMessagePolicyStatus, &status));
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_SerialisePolicyStatus);

} // namespace
