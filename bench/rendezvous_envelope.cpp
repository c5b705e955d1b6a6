// Encoding and decoding the NAT probe envelopes with the table-driven codec, beside libprotobuf's
// generated code for the same messages in the same run. Each side builds a fresh message and a
// fresh output buffer per iteration, as the NAT test does.

#include <benchmark/benchmark.h>

#include "bench/rendezvous_envelope.pb.h"
#include "src/rendezvous/envelope.h"

namespace {

using namespace libkorvel::rendezvous;

// Shared by the reply benchmarks through reply_bytes(), so its length and strings set how much
// both decoders have to parse.
const std::vector<std::string> kServers = {"rs-a.example.net:21116", "rs-b.example.net:21116",
                                           "rs-c.example.net:21116"};

// Encodes a reply with a port and a nested server list. Both DecodeReply benchmarks parse these
// bytes, so they do the same work on the same input; value() requires that the encoding succeeded.
qel_common::Bytes reply_bytes() {
    RendezvousEnvelope envelope;
    NatProbeReply reply;
    reply.port = 51234;
    reply.server_list_update.emplace();
    reply.server_list_update->serial = 7;
    reply.server_list_update->rendezvous_servers = kServers;
    envelope.member = std::move(reply);
    return write_rendezvous_message(envelope).value();
}

void EncodeRequest_Table(benchmark::State& state) {
    for (auto _ : state) {
        RendezvousEnvelope envelope;
        // The 3 matches set_serial(3) in the libprotobuf benchmark; change both together, or the
        // two would encode different messages.
        envelope.member = NatProbeRequest{{}, 3};
        auto bytes = write_rendezvous_message(envelope);
        benchmark::DoNotOptimize(bytes.value().data());
    }
}
BENCHMARK(EncodeRequest_Table);

void EncodeRequest_Libprotobuf(benchmark::State& state) {
    for (auto _ : state) {
        benchpb::RendezvousEnvelope envelope;
        envelope.mutable_nat_probe_request()->set_serial(3);
        // Returns a new string each time, the counterpart of the fresh buffer on the table side.
        std::string bytes = envelope.SerializeAsString();
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(EncodeRequest_Libprotobuf);

void DecodeReply_Table(benchmark::State& state) {
    // Prepared outside the loop, so the encoder's time does not enter the decoding figure.
    const auto bytes = reply_bytes();
    for (auto _ : state) {
        auto envelope = merge_rendezvous_message(bytes);
        // Reading the port makes the decoded value count as used. It relies on the decode having
        // succeeded and on the member being a NatProbeReply, as the input guarantees.
        benchmark::DoNotOptimize(envelope.value().member_as<NatProbeReply>()->port);
    }
}
BENCHMARK(DecodeReply_Table);

void DecodeReply_Libprotobuf(benchmark::State& state) {
    const auto bytes = reply_bytes();
    for (auto _ : state) {
        // Declared inside the loop on purpose: a message kept across iterations could reuse its
        // memory, which the table side, returning a new envelope each time, cannot.
        benchpb::RendezvousEnvelope envelope;
        const bool ok = envelope.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(envelope.nat_probe_reply().port());
    }
}
BENCHMARK(DecodeReply_Libprotobuf);

void DecodePortOnly_Table(benchmark::State& state) {
    // The same seven bytes as in DecodePortOnly_Libprotobuf; they must stay identical for the two
    // figures to compare. With so short an input, the fixed cost per message weighs more than in
    // DecodeReply.
    const qel_common::Bytes bytes = {0xAA, 0x01, 0x04, 0x08, 0xA2, 0x90, 0x03};
    for (auto _ : state) {
        auto envelope = merge_rendezvous_message(bytes);
        benchmark::DoNotOptimize(envelope.value().member_as<NatProbeReply>()->port);
    }
}
BENCHMARK(DecodePortOnly_Table);

void DecodePortOnly_Libprotobuf(benchmark::State& state) {
    const qel_common::Bytes bytes = {0xAA, 0x01, 0x04, 0x08, 0xA2, 0x90, 0x03};
    for (auto _ : state) {
        benchpb::RendezvousEnvelope envelope;
        const bool ok = envelope.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(envelope.nat_probe_reply().port());
    }
}
BENCHMARK(DecodePortOnly_Libprotobuf);

}  // namespace

BENCHMARK_MAIN();
