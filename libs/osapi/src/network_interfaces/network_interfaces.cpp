/*
 * Walks the system's interface list and copies out the six-byte link-layer addresses, unless a
 * replacement list is set, which is then returned as it is, even when empty.
 */
#include "osapi/src/network_interfaces/network_interfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>

namespace osapi::network_interfaces {

namespace {

std::mutex replacement_mutex;
std::optional<std::vector<HardwareAddress>>& replacement() {
    // Allocated once and never freed, so a thread still running during process exit finds it
    // intact.
    static auto* addresses = new std::optional<std::vector<HardwareAddress>>;
    return *addresses;
}

}  // namespace

std::vector<HardwareAddress> hardware_addresses() {
    {
        std::lock_guard lock(replacement_mutex);
        if (replacement())
            return *replacement();
    }
    std::vector<HardwareAddress> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return found;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface has one entry per address, IP ones included, and an entry may have no
        // address at all; only packet entries carry the hardware address.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET)
            continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        // Skips links with other address lengths, such as InfiniBand's 20 bytes.
        if (link->sll_halen != 6)
            continue;
        HardwareAddress address{};
        std::copy_n(link->sll_addr, 6, address.begin());
        found.push_back(address);
    }
    freeifaddrs(list);
    return found;
}

void set_hardware_addresses_for_tests(std::optional<std::vector<HardwareAddress>> addresses) {
    std::lock_guard lock(replacement_mutex);
    replacement() = std::move(addresses);
}

}  // namespace osapi::network_interfaces
