#pragma once
// The network interfaces of the machine, as far as the device ID needs them: the hardware
// addresses of the interfaces that have one. Linux lists them with getifaddrs as AF_PACKET
// entries; tests replace the list.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace osapi::network_interfaces {

using HardwareAddress = std::array<uint8_t, 6>;

// The six-byte hardware addresses in the system's interface order; empty when the list cannot
// be read.
std::vector<HardwareAddress> hardware_addresses();

// Replaces the list that hardware_addresses gives (nullopt: the real interfaces again).
void set_hardware_addresses_for_tests(std::optional<std::vector<HardwareAddress>> addresses);

}  // namespace osapi::network_interfaces
