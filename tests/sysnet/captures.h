// Outputs of the macOS network tools in the forms they print, for the
// parser tables and the fake runner.
#pragma once

namespace rr::sysnet::captures {

// A default route over a physical interface. The tests need the gateway and interface lines from
// it; some cases pass just those two.
inline constexpr const char* kRouteGetEn0 =
    "   route to: default\n"
    "destination: default\n"
    "       mask: default\n"
    "    gateway: 192.168.1.1\n"
    "  interface: en0\n"
    "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n"
    " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
    "       0         0         0         0         0         0      1500         0\n";

// A tunnel holds the default route. Its gateway is link#23, not an address, so the physical route
// has to come from the netstat table.
inline constexpr const char* kRouteGetUtun4 =
    "   route to: default\n"
    "destination: default\n"
    "       mask: default\n"
    "    gateway: link#23\n"
    "  interface: utun4\n"
    "      flags: <UP,DONE,CLONING,STATIC,GLOBAL>\n";

// The Expire column may be empty, "!" or a number, so the rows differ in their field count: the
// default row has four fields and the last row five.
inline constexpr const char* kNetstatPlain =
    "Routing tables\n"
    "\n"
    "Internet:\n"
    "Destination        Gateway            Flags               Netif Expire\n"
    "default            192.168.1.1        UGScg                 en0       \n"
    "127                127.0.0.1          UCS                   lo0       \n"
    "127.0.0.1          127.0.0.1          UH                    lo0       \n"
    "169.254            link#6             UCS                   en0      !\n"
    "192.168.1          link#6             UCS                   en0      !\n"
    "192.168.1.1/32     link#6             UCS                   en0      !\n"
    "192.168.1.1        a4:91:b1:12:34:56  UHLWIir               en0   1180\n";

inline constexpr const char* kNetstatVPNHalves =
    "Routing tables\n"
    "\n"
    "Internet:\n"
    "Destination        Gateway            Flags               Netif Expire\n"
    "0/1                10.8.0.1           UGScg               utun3       \n"
    "default            192.168.1.1        UGScg                 en0       \n"
    "default            link#23            UCSIg               utun3       \n"
    "10.8.0.1           10.8.0.2           UH                  utun3       \n"
    "128.0/1            10.8.0.1           UGSc                utun3       \n"
    "192.168.1          link#6             UCS                   en0      !\n";

// The unscoped default belongs to the tunnel and both physical rows are scoped. The expected
// answer is en7, the first of them, so the order of the rows matters.
inline constexpr const char* kNetstatUtun4Default =
    "Routing tables\n"
    "\n"
    "Internet:\n"
    "Destination        Gateway            Flags               Netif Expire\n"
    "default            link#23            UCSg                utun4       \n"
    "default            10.0.1.1           UGScIg                en7       \n"
    "default            192.168.1.1        UGScIg                en0       \n"
    "10.0.1             link#12            UCS                   en7      !\n";

// The port name decides the kind: en0 is wifi, en7 and en8 count as ethernet, and en9 is other.
// The name of en8 does not contain the word Ethernet.
inline constexpr const char* kHardwarePorts =
    "\n"
    "Hardware Port: Wi-Fi\n"
    "Device: en0\n"
    "Ethernet Address: 3c:22:fb:01:02:03\n"
    "\n"
    "Hardware Port: Thunderbolt Ethernet Slot 1\n"
    "Device: en7\n"
    "Ethernet Address: 64:4b:f0:00:11:22\n"
    "\n"
    "Hardware Port: USB 10/100/1000 LAN\n"
    "Device: en8\n"
    "Ethernet Address: 00:e0:4c:68:00:01\n"
    "\n"
    "Hardware Port: iPhone USB\n"
    "Device: en9\n"
    "Ethernet Address: N/A\n"
    "\n"
    "Hardware Port: Thunderbolt Bridge\n"
    "Device: bridge0\n"
    "Ethernet Address: 36:84:00:aa:bb:cc\n"
    "\n"
    "VLAN Configurations\n"
    "===================\n";

// The BSSID line comes before the SSID line and ends in the same letters, so a plain search for
// "SSID :" would return <redacted> and not Office-WiFi.
inline constexpr const char* kSummaryWiFi =
    "<dictionary> {\n"
    "  BSSID : <redacted>\n"
    "  IPv4 : <array> {\n"
    "    0 : <dictionary> {\n"
    "      Addresses : <array> {\n"
    "        0 : 192.168.1.20\n"
    "      }\n"
    "      ConfigMethod : DHCP\n"
    "      IsPublished : TRUE\n"
    "    }\n"
    "  }\n"
    "  InterfaceType : WiFi\n"
    "  LinkStatusActive : TRUE\n"
    "  NetworkID : 5C2E3A18-0D43-4B1C-9C51-2B7E0F8A9D11\n"
    "  SSID : Office-WiFi\n"
    "  Security : WPA2_PSK\n"
    "}\n";

// The placeholder must not be taken for a network name; it stands for a name that has to be asked
// for elsewhere.
inline constexpr const char* kSummaryRedacted =
    "<dictionary> {\n"
    "  InterfaceType : WiFi\n"
    "  LinkStatusActive : TRUE\n"
    "  SSID : <redacted>\n"
    "}\n";

// There is no SSID line. InterfaceType alone tells the kind of an interface that the port listing
// does not contain.
inline constexpr const char* kSummaryEthernet =
    "<dictionary> {\n"
    "  InterfaceType : Ethernet\n"
    "  LinkStatusActive : TRUE\n"
    "}\n";

}  // namespace rr::sysnet::captures
