// The compact line of a node in the "servers" listing: its doubles exactly as the stream writes
// them, the stream's default notation up to the disk averages, fixed with six decimals from there
// on and for every later node of the same listing.
#include <gtest/gtest.h>

#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "node.h"

namespace {

Node node_with(double cpu_util, double cpu_total, double read_avg, double write_avg, double net_read,
               double net_write)
{
    Node n;
    n.id = 3;
    n.management_address = "10.0.0.3";
    n.uuid = "u-3";
    n.role = "vdi";
    n.cpu_util = cpu_util;
    n.cpu_total = cpu_total;
    n.disk_read_average = read_avg;
    n.disk_write_average = write_avg;
    n.net_read_average = net_read;
    n.net_write_average = net_write;
    return n;
}

// Fields 17, 18 and 23 to 26 of a compact line (1-based).
std::vector<std::string> double_fields(const std::string& line)
{
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string f; std::getline(in, f, '|');)
        fields.push_back(f);
    std::vector<std::string> picked;
    for (int i : {17, 18, 23, 24, 25, 26})
        picked.push_back(i <= int(fields.size()) ? fields[size_t(i - 1)] : "<missing>");
    return picked;
}

TEST(NodeShow, CompactDoublesAreWrittenAsTheStreamWritesThem)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Node node;
        std::vector<std::string> first, later;  // on a fresh stream; after an earlier node's line
    };
    const Case cases[] = {
        {node_with(12.5, 1e-7, 0.1, 2.0 / 3, 1234567.0, -0.25),
         {"12.5", "1e-07", "0.100000", "0.666667", "1234567.000000", "-0.250000"},
         {"12.500000", "0.000000", "0.100000", "0.666667", "1234567.000000", "-0.250000"}},
        {node_with(123456789.0, 0, 1e300, 0.000002, 99.5, 0),
         {"1.23457e+08", "0", std::to_string(1e300), "0.000002", "99.500000", "0.000000"},
         {"123456789.000000", "0.000000", std::to_string(1e300), "0.000002", "99.500000", "0.000000"}},
        {node_with(inf, -inf, inf, 1, 2, 3),
         {"inf", "-inf", "inf", "1.000000", "2.000000", "3.000000"},
         {"inf", "-inf", "inf", "1.000000", "2.000000", "3.000000"}},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        c.node.show(out, false, {});
        const std::string first = out.str();
        EXPECT_EQ(c.first, double_fields(first)) << first;
        c.node.show(out, false, {});
        EXPECT_EQ(c.later, double_fields(out.str().substr(first.size()))) << out.str();
    }
}

// A stream with a precision or a locale of its own still gets what its inserter would write.
TEST(NodeShow, CompactDoublesFollowTheStreamsPrecisionAndLocale)
{
    struct Comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    const Node n = node_with(12.25, 3, 0.5, 0, 0, 0);
    std::ostringstream precise;
    precise.precision(2);
    n.show(precise, false, {});
    EXPECT_EQ((std::vector<std::string>{"12", "3", "0.50", "0.00", "0.00", "0.00"}), double_fields(precise.str()));
    std::ostringstream comma;
    comma.imbue(std::locale(std::locale::classic(), new Comma));
    n.show(comma, false, {});
    EXPECT_EQ((std::vector<std::string>{"12,25", "3", "0,500000", "0,000000", "0,000000", "0,000000"}),
              double_fields(comma.str()));
}

}  // namespace
