// The host's reading of the change-capture settings: which sources and
// tables are captured, under which slot, with which key, and what stops
// the host.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "apps/qvmdb-host/capture_report.h"
#include "apps/qvmdb-host/change_capture.h"
#include "platform/runtime/config/config_service.h"

namespace {

// The default arguments switch mc_sync on because configure refuses capture without it; the last
// case of the first test passes "" to show that.
std::string hostXml(const std::string& sources, const std::string& tables,
                    const std::string& args = "mc_sync=\"1\"") {
  return "<host><datasources>" + sources + "</datasources><plugin><args " + args + "><qvmdb>" +
         tables + "</qvmdb></args></plugin></host>";
}

// `source` goes into logic_name and must match a datasource's name for the table to count as its
// own. `extra` is put inside the opening tag, so it holds attributes such as capture_key.
std::string table(const std::string& name, const std::string& source, const std::string& from,
                  const std::string& extra = "") {
  return "<t name=\"" + name + "\" logic_name=\"" + source + "\" type=\"1\" " + extra +
         "><statement><select>*</select><from>" + from + "</from></statement></t>";
}

TEST(ChangeCaptureSettings, SourcesAndTablesThatAreCapturedOrRefused) {
  // The element is left open so that each case can add attributes and close it.
  const std::string pg = "<datasource name=\"pg\" driver=\"postgresql\" conninfo=\"dbname=x\"";
  struct Case {
    const char* what;
    std::string xml;
    bool accepted;
    bool captures;
    const char* error;
  };
  // Capture that is merely off is accepted and leaves nothing to capture; capture that is asked
  // for but cannot work is refused. In the join case, table A reads from two tables and B belongs
  // to another source, so "pg" is left with none.
  const std::vector<Case> cases = {
      {"capture off by default", hostXml(pg + "/>", table("A", "pg", "a")), true, false, ""},
      {"capture on", hostXml(pg + " capture=\"on\"/>", table("A", "pg", "a")), true, true, ""},
      {"SQLite has no change stream",
       hostXml("<datasource name=\"s\" driver=\"sqlite\" path=\"x.db\" capture=\"on\"/>",
               table("A", "s", "a")),
       false, false, "needs a PostgreSQL source"},
      {"no table of the source is read from one table",
       hostXml(pg + " capture=\"on\"/>",
               table("A", "pg", "a join b on a.id = b.id") + table("B", "other", "b")),
       false, false, "no cached table"},
      {"no <datasources> at all", "<host/>", true, false, ""},
      {"notices the nodes would not take (reliable-transmit sync)",
       hostXml(pg + " capture=\"on\"/>", table("A", "pg", "a"), ""), false, false, "mc_sync"},
  };
  for (const Case& c : cases) {
    IConfigNode* root = qvrt::loadConfigString(c.xml.c_str());
    // Stops the test here, since configure and Release below need a root.
    ASSERT_NE(root, nullptr) << c.what;
    ChangeCapture capture;
    std::string error;
    EXPECT_EQ(capture.configure(root, "", error), c.accepted) << c.what;
    EXPECT_EQ(!capture.empty(), c.captures) << c.what;
    // An empty expected text is found in any string, so for the accepted cases this line checks
    // nothing; only the refused ones pin down a part of the message.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    root->Release();
  }
}

TEST(ChangeCaptureSettings, SlotTablesAndKeys) {
  // Source "pg" leaves its slot and publication to the defaults, while "pg2" names both. Table B
  // reads from two tables and serves to show what happens to a table that cannot be captured
  // beside others that can.
  const std::string xml = hostXml(
      "<datasource name=\"pg\" driver=\"postgresql\" conninfo=\"dbname=x\" capture=\"on\"/>"
      "<datasource name=\"pg2\" driver=\"postgresql\" conninfo=\"dbname=y\" capture=\"on\""
      " capture_slot=\"s2\" capture_publication=\"p2\"/>",
      table("A", "pg", " Shop.Client ") + table("B", "pg", "a, b") +
          table("C", "pg", "journal", "capture_key=\"day, no\"") + table("D", "pg2", "d"));
  IConfigNode* root = qvrt::loadConfigString(xml.c_str());
  ASSERT_NE(root, nullptr);
  ChangeCapture capture;
  std::string error;
  ASSERT_TRUE(capture.configure(root, "", error)) << error;
  const auto& settings = capture.settings();
  // An assertion that ends the test, because the lines below index both entries.
  ASSERT_EQ(settings.size(), 2u);
  EXPECT_EQ(settings[0].first, "pg");
  // Without attributes, slot and publication are both "qvmdb_" followed by the source's name.
  EXPECT_EQ(settings[0].second.slot, "qvmdb_pg");
  EXPECT_EQ(settings[0].second.publication, "qvmdb_pg");
  // Three tables name "pg", but B is left out without the configuration being refused, so A and C
  // remain in their order.
  ASSERT_EQ(settings[0].second.tables.size(), 2u);
  // The back-end name is trimmed and put in lower case: " Shop.Client " becomes "shop.client". The
  // cached name keeps its case.
  EXPECT_EQ(settings[0].second.tables[0].backend, "shop.client");
  EXPECT_EQ(settings[0].second.tables[0].cached, "A");
  EXPECT_TRUE(settings[0].second.tables[0].keyColumns.empty());
  EXPECT_EQ(settings[0].second.tables[1].backend, "journal");
  // The key list is split at the comma and the blank after it dropped.
  EXPECT_EQ(settings[0].second.tables[1].keyColumns, (std::vector<std::string>{"day", "no"}));
  EXPECT_EQ(settings[1].second.slot, "s2");
  EXPECT_EQ(settings[1].second.publication, "p2");
  EXPECT_EQ(settings[1].second.conninfo, "dbname=y");
  root->Release();
}

// The size past which the slot's retained WAL is warned of.
TEST(ChangeCaptureSettings, RetainedWalWarningSize) {
  struct Case {
    const char* text;  // nullptr: no attribute
    bool accepted;
    std::uint64_t bytes;
  };
  // Units are powers of 1024 in either case, with or without a blank before them: "3kb" is 3 *
  // 1024 = 3072. 16777216TB is 2^24 * 2^40 = 2^64, one more than 64 bits hold, and must be
  // refused, not wrapped to 0. Fractions, signs, a unit without a number and PB are refused too.
  const std::vector<Case> cases = {
      {nullptr, true, std::uint64_t{1} << 30},
      {"0", true, 0},
      {"4096", true, 4096},
      {"512MB", true, std::uint64_t{512} << 20},
      {"2 GiB", true, std::uint64_t{2} << 30},
      {"3kb", true, 3072},
      {"1TB", true, std::uint64_t{1} << 40},
      {"16777216TB", false, 0},  // 2^64 bytes
      {"99999999999999999999", false, 0},
      {"1.5GB", false, 0},
      {"GB", false, 0},
      {"-1", false, 0},
      {"10 PB", false, 0},
  };
  for (const Case& c : cases) {
    // A NULL text leaves the attribute out, which tests the default of 1 GiB; "0" is a given value
    // and stays 0.
    const std::string warn =
        c.text != nullptr ? std::string(" capture_wal_warn=\"") + c.text + "\"" : "";
    const std::string xml = hostXml(
        "<datasource name=\"pg\" driver=\"postgresql\" conninfo=\"dbname=x\" capture=\"on\"" +
            warn + "/>",
        table("A", "pg", "a"));
    IConfigNode* root = qvrt::loadConfigString(xml.c_str());
    ASSERT_NE(root, nullptr);
    ChangeCapture capture;
    std::string error;
    // A null char pointer must not be streamed into the messages below.
    const char* shown = c.text != nullptr ? c.text : "(none)";
    // Ends the test on a mismatch, since settings()[0] is read next for an accepted case.
    ASSERT_EQ(capture.configure(root, "", error), c.accepted) << shown << ": " << error;
    if (c.accepted) {
      EXPECT_EQ(capture.settings()[0].second.retainedWarnBytes, c.bytes) << shown;
    } else {
      // A refusal has to name the attribute, so that the reader of the error knows which setting
      // to change.
      EXPECT_NE(error.find("capture_wal_warn"), std::string::npos) << shown << ": " << error;
    }
    root->Release();
  }
}

TEST(CaptureReport, SizesAndTheLineOfASource) {
  // The unit changes at exactly 1024, and 1536 / 1024 gives 1.5. The largest 64-bit value lies
  // just under 16 EiB and is rounded up to 16.0.
  const std::vector<std::pair<std::uint64_t, const char*>> sizes = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {5u << 20, "5.0 MiB"},
      {std::uint64_t{3} << 30, "3.0 GiB"},
      {~std::uint64_t{0}, "16.0 EiB"}};
  for (const auto& size : sizes) EXPECT_EQ(byteSize(size.first), size.second) << size.first;

  qvrt::capture::CaptureFigures f;
  f.reading = true;
  f.lagBytes = 2048;
  f.lagSeconds = 0.0126;
  f.retainedBytes = std::uint64_t{2} << 30;
  f.retainedOverWarning = true;
  f.transactions = 12;
  f.notices = 30;
  f.slotsMade = 1;
  // Compares the whole line, so wording and rounding are fixed: 0.0126 s shows as 0.013 and 2048
  // bytes as 2.0 KiB. One slot gives the singular "1 slot made", and the fault count, not set
  // above, shows as 0.
  EXPECT_EQ(captureLine("pg", f),
            "capture pg: reading; lag 2.0 KiB, 0.013 s; the slot keeps 2.0 GiB of WAL (PAST THE "
            "WARNING'S SIZE); 12 commits, 30 notices, 1 slot made, 0 faults\n");
  // A node that does not read has no positions of the server to show.
  f.reading = false;
  // The lag figures are still set from above, so their absence shows that `reading` alone decides
  // whether they are printed.
  EXPECT_EQ(captureLine("pg", f).find("lag"), std::string::npos);
  EXPECT_NE(captureLine("pg", f).find("another node reads"), std::string::npos);
}

}  // namespace
