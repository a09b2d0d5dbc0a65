// The report's --by network forms that the golden files do not reach: Prometheus' bound on
// series, and the listed days.
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report/PrometheusReport.h"
#include "report/ReportNetworks.h"

namespace {

// The lines of `text` that contain `part`, in their order and without their line ends. The tests
// count series by the size of the result.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(part) != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST(NetworkReport, PrometheusKeepsTheTopTwentyAndSumsTheRestAsOther) {
    // Largest first, as the report reads them: a network whose id is "other" must not become a
    // second series of the same labels.
    std::vector<NetworkTotal> whole{{"other", "Other", 900000, 9}};
    std::uint64_t allDown = 900000;
    // Downloads fall from 30000 (i = 0) to 7000 (i = 23), so the list stays largest first and the
    // last of these networks fall past the bound.
    for (int i = 0; i < 24; ++i) {
        const auto down = static_cast<std::uint64_t>(1000 * (30 - i));
        whole.push_back({"gateway/eth0/02:00:00:00:00:" + std::to_string(10 + i),
                         "Network " + std::to_string(i + 1), down, 1});
        allDown += down;
    }
    // The smallest network, with a quote, a backslash and a line end in its id. Its single byte
    // still has to turn up in the sum below.
    whole.push_back({"nm/we\"ird\\\n", "Tab\there \"x\"", 1, 0});
    ++allDown;
    const std::string metrics = PrometheusNetworks(whole);

    const std::vector<std::string> series =
        LinesWith(metrics, "ratewick_network_traffic_bytes_total{");
    // Two directions for each of the top networks and for "other": with a bound of 20 that is 42
    // lines.
    ASSERT_EQ(series.size(), 2 * (kTopNetworks + 1)) << metrics;
    std::uint64_t sum = 0;
    for (const std::string& line : LinesWith(metrics, "direction=\"download\"")) {
        // The value follows the last space; searching from the end keeps spaces within labels out
        // of it.
        sum += std::stoull(line.substr(line.rfind(' ') + 1));
    }
    // The total is 900000 + 444000 + 1 = 1344001; a network dropped or counted twice would change
    // it.
    EXPECT_EQ(sum, allDown) << "every byte is in exactly one series";
    EXPECT_EQ(LinesWith(metrics, "network=\"other\",direction=\"download\"").size(), 1u);
    EXPECT_EQ(LinesWith(metrics, "ratewick_network_info{").size(), kTopNetworks);
    EXPECT_EQ(LinesWith(metrics, "we\\\"ird").size(), 0u) << "the 25th network is in the rest";

    // Alone, the same network is within the bound, so its labels can be checked: quote, backslash
    // and line end are escaped, the tab is kept.
    const std::string odd = PrometheusNetworks({{"nm/we\"ird\\\n", "Tab\there \"x\"", 1, 0}});
    EXPECT_EQ(LinesWith(odd, "ratewick_network_info{"),
              std::vector<std::string>{
                  "ratewick_network_info{network=\"nm/we\\\"ird\\\\\\n\",name=\"Tab\there "
                  "\\\"x\\\"\"} 1"});
    // Without networks there are not even HELP or TYPE lines.
    EXPECT_EQ(PrometheusNetworks({}), "");
}

TEST(NetworkReport, TheListedDaysNarrowTheRowsAndTheirTotals) {
    ReportNetworks networks;
    networks.days = {
        {{2026, 12, 30}, "nm/a", "A", 1, 1},
        {{2026, 12, 31}, "nm/a", "A again", 10, 0},
        {{2026, 12, 31}, "nm/b", "B", 5, 6},
        {{2027, 1, 1}, "nm/b", "B", 100, 0},
    };
    // The totals come from the rows left in the range: "nm/a" has 10, not 11, once December 30 is
    // gone. "nm/b" leads with 5 + 6 = 11, although its row comes second.
    SetListed(networks, {{2026, 12, 31}, {2026, 12, 31}});
    EXPECT_EQ(networks.days, (std::vector<NetworkDayRow>{{{2026, 12, 31}, "nm/a", "A again", 10, 0},
                                                         {{2026, 12, 31}, "nm/b", "B", 5, 6}}));
    EXPECT_EQ(networks.listed,
              (std::vector<NetworkTotal>{{"nm/b", "B", 5, 6}, {"nm/a", "A again", 10, 0}}));
}

} // namespace
