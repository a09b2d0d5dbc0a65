// What the program feeds the profiles bound to a network, and the networks the windows offer.

#include <vector>

#include <gtest/gtest.h>

#include "capture/HostCapture.h"
#include "capture/NetworkBinding.h"
#include "storage/ProfileStore.h"

namespace {

NetworkIdentity On(const char* id, std::int32_t ifindex, const char* name = "") {
    NetworkIdentity network;
    network.id = id;
    network.ifindex = ifindex;
    network.name = name;
    return network;
}

TEST(NetworkBinding, EachBoundProfileGetsTheInterfacesOfItsNetworkOnly) {
    ProfileStore store;
    store.profiles.resize(3);
    store.profiles[0].ip = "10.0.0.1";
    store.profiles[1].network = "nm/home";
    store.profiles[2].network = "gateway/wlan0/a4:5e:60:12:34:56";
    // Home on two interfaces (one listed twice), an unknown interface that binds nothing.
    const std::vector<NetworkIdentity> current = {On("nm/home", 2), On("nm/other", 5),
                                                  On("nm/home", 3), On("nm/home", 2),
                                                  On("gateway/wlan0/a4:5e:60:12:34:56", 0)};
    EXPECT_TRUE(NetworkBinding::Follow(store, current));
    EXPECT_TRUE(store.profiles[0].networkInterfaces.empty());
    EXPECT_EQ(store.profiles[1].networkInterfaces, (std::vector<std::int32_t>{2, 3}));
    EXPECT_TRUE(store.profiles[2].networkInterfaces.empty());
    EXPECT_FALSE(NetworkBinding::Follow(store, current));

    EXPECT_TRUE(NetworkBinding::Follow(store, {}));
    EXPECT_TRUE(store.profiles[1].networkInterfaces.empty());
    // A binding taken away in between leaves no interface behind.
    store.profiles[1].networkInterfaces = {7};
    store.profiles[1].network.clear();
    EXPECT_TRUE(NetworkBinding::Follow(store, current));
    EXPECT_TRUE(store.profiles[1].networkInterfaces.empty());
}

// "Default" follows the host's first address only while it is bound to an address.
TEST(NetworkBinding, DefaultBoundToANetworkStaysOffTheHostsAddresses) {
    ProfileStore store;
    store.profiles.resize(1);
    store.profiles[0].name = "Default";
    store.profiles[0].network = "nm/home";
    AddressMonitor::View view;
    view.addresses.push_back({0x0a000001, 2});
    EXPECT_FALSE(HostCapture::FollowHost(store, view));
    EXPECT_EQ(store.profiles[0].ip, "");
    store.profiles[0].network.clear();
    EXPECT_TRUE(HostCapture::FollowHost(store, view));
    EXPECT_EQ(store.profiles[0].ip, "10.0.0.1");
}

TEST(NetworkBinding, ChoicesPutTheCurrentNetworksFirstEachOnceAndNamed) {
    // Metered as NetworkManager guesses it on one of the hotspot's interfaces: the network is.
    NetworkIdentity guessedMetered = On("nm/hotspot", 6, "Phone");
    guessedMetered.metered = NetworkIdentity::Metered::GuessYes;
    const std::vector<NetworkIdentity> current = {
        On("gateway/wlan0/a4:5e:60:12:34:56", 3), // named by the known list
        On("nm/hotspot", 4, "Phone"), guessedMetered, On("link/wwan0", 7)}; // named by nobody
    const std::vector<KnownNetworks::Entry> known = {
        {"gateway/eth0/00:11:22:33:44:55", "Network 1"},
        {"gateway/wlan0/a4:5e:60:12:34:56", "Cafe"},
        {"nm/hotspot", "Old name"}};
    using Choice = NetworkBinding::Choice;
    const std::vector<Choice> expected = {{"gateway/wlan0/a4:5e:60:12:34:56", "Cafe", {3}},
                                          {"nm/hotspot", "Phone", {4, 6}, true},
                                          {"link/wwan0", "link/wwan0", {7}},
                                          {"gateway/eth0/00:11:22:33:44:55", "Network 1", {}}};
    const std::vector<Choice> choices = NetworkBinding::Choices(current, known);
    EXPECT_EQ(choices, expected);
    EXPECT_EQ(NetworkBinding::NameOf(choices, "nm/hotspot"), "Phone");
    EXPECT_EQ(NetworkBinding::NameOf(choices, "nm/gone"), "nm/gone");
}

} // namespace
