// The runtime's configuration service: path rules, texts, walking, node
// identity, reference counting and failed loads.
#include "platform/runtime/config/config_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/platform/runtime/runtime_checks.h"
#include "tests/platform/runtime/runtime_test_support.h"

namespace {

using qvtest::TempDir;

// One document serves all the fixture's tests, so its odd spots are deliberate. The id attributes
// differ from the element names and are unique, which lets a test tell which element it got: two
// siblings are called qvmdb, and args and Args differ only in case. The raw string keeps its line
// breaks and indents, so white space stands between most elements and the walks have to get past
// it.
const char kDocument[] = R"(<?xml version="1.0"?>
<root id="root">
  <!-- a comment between elements -->
  <args id="args" size="20" empty="">
    text before
    <qvmdb id="qvmdb">
      <table id="t1">
        <statement id="st"><select id="sel">a, b</select><from id="from">t</from></statement>
      </table>
    </qvmdb>
    <qvmdb id="second"/>
  </args>
  <Args id="upper"/>
  <texts id="texts">
    <plain> keeps  spaces </plain>
    <none/>
    <opened></opened>
    <blank>   </blank>
    <cdata><![CDATA[a < b]]></cdata>
    <emptycdata><![CDATA[]]>then</emptycdata>
    <onlyemptycdata><![CDATA[]]></onlyemptycdata>
    <escaped>a &lt;= b &amp; c</escaped>
    <mixed><b/>tail<c/>more</mixed>
  </texts>
</root>
)";

// The id attribute of a node, or "NULL".
std::string idOf(IConfigNode* node) {
  // A missing node and a node without an id give different texts, so a failed lookup can't pass
  // for an element that merely lacks the attribute. Both are checked before the string is built,
  // since a std::string must not be made from a null pointer.
  if (node == nullptr) return "NULL";
  const char* id = node->getAttrValue("id");
  return id != nullptr ? id : "(no id)";
}

// Parses the document afresh for each test and holds the single reference that loadConfigString
// hands over. Nodes reached from m_root are borrowed: the tests neither AddRef nor Release them,
// and they are good only until TearDown gives the root back.
class ConfigServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = qvrt::loadConfigString(kDocument);
    ASSERT_NE(m_root, nullptr);
  }
  void TearDown() override {
    // TearDown runs even when the assertion in SetUp failed, and m_root is null then.
    if (m_root != nullptr) m_root->Release();
  }
  IConfigNode* m_root = nullptr;
};

TEST_F(ConfigServiceTest, PathsAreResolvedBelowTheNodeAsked) {
  struct Case {
    const char* from;  // path from the root to the starting node, NULL: root
    const char* path;
    const char* expected;
  };
  // Empty steps are skipped, so "args//qvmdb/" goes the same way as "args/qvmdb". A path with no
  // step left at all ("", "/", "///") gives NULL and not the starting node. Names must match
  // exactly: "ARGS", "arg" and "args " with its trailing blank all find nothing.
  const std::vector<Case> cases = {
      {nullptr, "args", "args"},
      {nullptr, "args/qvmdb", "qvmdb"},  // the first of two of that name
      {nullptr, "/args/qvmdb", "qvmdb"},
      {nullptr, "args//qvmdb/", "qvmdb"},
      {nullptr, "//args", "args"},
      {nullptr, "Args", "upper"},
      {nullptr, "ARGS", "NULL"},
      {nullptr, "args/qvmdb/table/statement/select", "sel"},
      {nullptr, "args/none", "NULL"},
      {nullptr, "args/qvmdb/none/select", "NULL"},
      {nullptr, "root", "NULL"},  // the node itself is no step
      {nullptr, "arg", "NULL"},
      {nullptr, "args ", "NULL"},
      {nullptr, "", "NULL"},
      {nullptr, "/", "NULL"},
      {nullptr, "///", "NULL"},
      {nullptr, nullptr, "NULL"},
      {"args/qvmdb/table", "/statement/select", "sel"},
      {"args/qvmdb/table", "statement/from", "from"},
      {"args/qvmdb/table", "/args", "NULL"},  // never from the document's top
      {"args/qvmdb/table", "qvmdb", "NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from ? c.from : "root") + " -> " + (c.path ? c.path : "NULL"));
    // The starting node is itself found by path from the root, so the last rows also depend on
    // plain lookups working. The assertion after it keeps a failed one from being dereferenced.
    IConfigNode* start = c.from != nullptr ? m_root->getChildByPath(c.from) : m_root;
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(idOf(start->getChildByPath(c.path)), c.expected);
  }
}

TEST_F(ConfigServiceTest, AttributesAreNullOnlyWhenAbsent) {
  IConfigNode* args = m_root->getChildByPath("args");
  ASSERT_NE(args, nullptr);
  EXPECT_STREQ(args->getAttrValue("size"), "20");
  // An attribute written as empty gives "", not null, so callers can tell it from one that isn't
  // there. Names are case-sensitive, and a null name is answered with null.
  EXPECT_STREQ(args->getAttrValue("empty"), "");
  EXPECT_EQ(args->getAttrValue("missing"), nullptr);
  EXPECT_EQ(args->getAttrValue("SIZE"), nullptr);
  EXPECT_EQ(args->getAttrValue(nullptr), nullptr);
}

TEST_F(ConfigServiceTest, TextIsTheFirstTextChildOrNull) {
  struct Case {
    const char* path;
    const char* expected;  // NULL: no text
  };
  // Only the element's own children count: statement has text solely inside select and from, so it
  // gives null. The first usable piece is returned alone, without joining: mixed yields "tail" and
  // never "tailmore". An empty CDATA section is passed over, which is why emptycdata goes on to
  // "then", while text that is kept keeps its outer and inner blanks.
  const std::vector<Case> cases = {
      {"texts/plain", " keeps  spaces "},
      {"texts/none", nullptr},
      {"texts/opened", nullptr},
      {"texts/blank", nullptr},  // white space alone is no text
      {"texts/cdata", "a < b"},
      {"texts/emptycdata", "then"},
      {"texts/onlyemptycdata", nullptr},
      {"texts/escaped", "a <= b & c"},
      {"texts/mixed", "tail"},
      {"args/qvmdb/table/statement/select", "a, b"},
      {"args/qvmdb/table/statement", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    IConfigNode* node = m_root->getChildByPath(c.path);
    ASSERT_NE(node, nullptr);
    const char* got = node->getText();
    if (c.expected == nullptr) {
      // The message is streamed only when the check fails, and got is not null in that case.
      EXPECT_EQ(got, nullptr) << '"' << got << '"';
    } else {
      EXPECT_STREQ(got, c.expected);
    }
  }
}

TEST_F(ConfigServiceTest, ChildrenAreElementsInDocumentOrder) {
  std::vector<std::string> ids;
  // The document has a comment and line breaks between the root's children; the exact list of
  // three ids shows that the walk returns neither.
  for (IConfigNode* child = m_root->getFirstChild(); child != nullptr;
       child = child->getNextSibling()) {
    ids.push_back(idOf(child));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"args", "upper", "texts"}));

  IConfigNode* args = m_root->getChildByPath("args");
  ASSERT_NE(args, nullptr);
  IConfigNode* first = args->getFirstChild();  // past the text before it
  EXPECT_EQ(idOf(first), "qvmdb");
  EXPECT_EQ(idOf(first->getNextSibling()), "second");
  EXPECT_EQ(first->getNextSibling()->getNextSibling(), nullptr);
  EXPECT_EQ(m_root->getChildByPath("texts/none")->getFirstChild(), nullptr);
  EXPECT_EQ(m_root->getNextSibling(), nullptr);
}

TEST_F(ConfigServiceTest, AnElementAlwaysYieldsTheSameNode) {
  // Pointers are compared here, not ids: whichever way an element is reached, by path, by first
  // child or by sibling, it is the same object. Callers may therefore use a node's address as the
  // element's identity.
  IConfigNode* byPath = m_root->getChildByPath("args");
  EXPECT_EQ(m_root->getChildByPath("/args"), byPath);
  EXPECT_EQ(m_root->getFirstChild(), byPath);
  IConfigNode* select = m_root->getChildByPath("args/qvmdb/table/statement/select");
  EXPECT_EQ(byPath->getChildByPath("qvmdb/table")->getChildByPath("statement/select"), select);
  // "upper" is the id of an element and not its name, so no path finds it.
  EXPECT_EQ(m_root->getChildByPath("upper"), nullptr);
  EXPECT_EQ(m_root->getChildByPath("Args"), byPath->getNextSibling());
}

TEST_F(ConfigServiceTest, ReservedSlotsGiveNothing) {
  EXPECT_EQ(m_root->reservedNode4(), nullptr);
  EXPECT_EQ(m_root->reservedNode7(), nullptr);
  // Starts as a non-null value, so that the null check below proves QueryInterface wrote to it.
  // The call returns 0 even for the configuration service's own identifier.
  void* out = &out;
  EXPECT_EQ(m_root->QueryInterface("com.marovek.tulda.config", &out), 0);
  EXPECT_EQ(out, nullptr);
}

// ---------------------------------------------------------------------------
// Documents, the service and reference counts

TEST(ConfigDocumentTest, RootOutlivesTheReleasedDocument) {
  TempDir dir;
  const std::string file = dir.write("c.xml", "<plugin><args size=\"8\"><qvmdb/></args></plugin>");
  qvrt::ConfigService* service = qvrt::createConfigService();
  ASSERT_NE(service, nullptr);
  IConfigDocument* doc = service->createDocument();
  ASSERT_NE(doc, nullptr);
  IConfigNode* root = doc->loadFile(file.c_str(), "");
  ASSERT_NE(root, nullptr);
  // The count stood at 2, one reference for the document and one for the root that loadFile
  // returned. The service keeps a count of its own, which drops to 0 without touching the tree.
  EXPECT_EQ(doc->Release(), 1);  // the root's reference remains
  EXPECT_EQ(service->Release(), 0);

  IConfigNode* args = root->getChildByPath("args");
  ASSERT_NE(args, nullptr);
  EXPECT_STREQ(args->getAttrValue("size"), "8");
  // A child's reference keeps the tree as well; the last one frees it (a
  // leak or a use after free shows under the sanitizers).
  EXPECT_EQ(args->AddRef(), 2);
  EXPECT_EQ(root->Release(), 1);
  EXPECT_NE(args->getChildByPath("qvmdb"), nullptr);
  EXPECT_EQ(args->Release(), 0);
}

TEST(ConfigDocumentTest, DocumentAndNodesShareOneCount) {
  qvrt::ConfigService* service = qvrt::createConfigService();
  ASSERT_NE(service, nullptr);
  // The concrete class is needed for root() and loadString(), which the test calls below.
  auto* doc = static_cast<qvrt::ConfigDocument*>(service->createDocument());
  service->Release();  // documents do not need their service
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->root(), nullptr);
  IConfigNode* root = doc->loadString("<a><b/></a>");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(doc->root(), root);
  // The count is 1 after createDocument and 2 after loadString, so this AddRef makes 3. Had root()
  // or getFirstChild() taken a reference, it would be higher. The reference taken here through the
  // child is given back through the root: it doesn't matter which object of the document releases.
  EXPECT_EQ(root->getFirstChild()->AddRef(), 3);
  EXPECT_EQ(doc->AddRef(), 4);
  EXPECT_EQ(root->Release(), 3);
  EXPECT_EQ(root->Release(), 2);
  EXPECT_EQ(doc->Release(), 1);
  EXPECT_EQ(doc->reservedDoc3(), 0);
  EXPECT_EQ(doc->Release(), 0);
}

TEST(ConfigDocumentTest, AFailureIsDescribedWhereItIs) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir.write("ok.xml", "<a><b/></a>"), ""},
      {dir.path() + "/absent.xml", "cannot be read"},
      {dir.write("tag.xml", "<a>\n  <b>\n</a>\n"), "line 3, column 3: Start-end tags mismatch"},
      {dir.write("attr.xml", "<a>\n<b c=1/></a>"), "line 2, column 6: "},
      {dir.write("two.xml", "<a/><b/>"), "has not exactly one root element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const std::string described = qvrt::describeConfigFailure(c.first.c_str());
    EXPECT_EQ(described.substr(0, c.second.size()), c.second);
    // An empty prefix matches any description, so the comparison above proves nothing for ok.xml;
    // this line does.
    EXPECT_EQ(described.empty(), c.second.empty());
    IConfigNode* root = qvrt::loadConfigFile(c.first.c_str());
    EXPECT_EQ(root != nullptr, c.second.empty()) << "described as it loads";
    if (root != nullptr) root->Release();
  }
}

TEST(ConfigDocumentTest, UnloadableFilesGiveNull) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string path;
  };
  // bare.xml parses as a prolog but has no root element. The binary text needs its explicit length
  // of 6, because it begins with a zero byte and would otherwise become an empty string.
  const std::vector<Case> cases = {
      {"missing file", dir.path() + "/absent.xml"},
      {"directory", dir.path()},
      {"empty file", dir.write("empty.xml", "")},
      {"only a declaration and a comment",
       dir.write("bare.xml", "<?xml version=\"1.0\"?><!-- -->")},
      {"unclosed element", dir.write("open.xml", "<plugin><args></plugin>")},
      {"bad attribute", dir.write("attr.xml", "<plugin a=1/>")},
      {"two roots", dir.write("two.xml", "<a/><b/>")},
      {"text only", dir.write("text.xml", "hello")},
      {"truncated", dir.write("cut.xml", "<plugin><args size=\"2")},
      {"binary", dir.write("bin.xml", std::string("\0\xff\xfe<\0a", 6))},
  };
  qvrt::ConfigService* service = qvrt::createConfigService();
  ASSERT_NE(service, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IConfigDocument* doc = service->createDocument();
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->loadFile(c.path.c_str(), ""), nullptr);
    // Reaching 0 at once shows that a failed load left no reference behind.
    EXPECT_EQ(doc->Release(), 0);
    EXPECT_EQ(qvrt::loadConfigFile(c.path.c_str()), nullptr);
  }
  IConfigDocument* doc = service->createDocument();
  EXPECT_EQ(doc->loadFile(nullptr, ""), nullptr);
  doc->Release();
  EXPECT_EQ(qvrt::loadConfigFile(nullptr), nullptr);
  EXPECT_EQ(qvrt::loadConfigString(nullptr), nullptr);
  EXPECT_EQ(qvrt::loadConfigString("<a>"), nullptr);
  service->Release();
}

TEST(ConfigDocumentTest, ADocumentLoadsOnceButMayRetryAfterAFailure) {
  TempDir dir;
  const std::string bad = dir.write("bad.xml", "<a>");
  const std::string good = dir.write("good.xml", "<a id=\"1\"><b/></a>");
  qvrt::ConfigService* service = qvrt::createConfigService();
  ASSERT_NE(service, nullptr);
  IConfigDocument* doc = service->createDocument();
  service->Release();
  // A failed load leaves the document empty and usable, so the same object can load the good file
  // next.
  EXPECT_EQ(doc->loadFile(bad.c_str(), ""), nullptr);
  IConfigNode* root = doc->loadFile(good.c_str(), "");
  ASSERT_NE(root, nullptr);
  IConfigNode* child = root->getFirstChild();
  // Reloading would pull the tree from under the nodes already handed out.
  EXPECT_EQ(doc->loadFile(good.c_str(), ""), nullptr);
  EXPECT_STREQ(root->getAttrValue("id"), "1");
  EXPECT_EQ(root->getFirstChild(), child);
  // The document goes first; the root's own reference keeps the tree until the next line.
  doc->Release();
  root->Release();
}

TEST(ConfigDocumentTest, GbkBytesPassThroughUnchanged) {
  TempDir dir;
  // <?xml encoding="GBK"?> with 表名 (GBK B1ED C3FB) in an attribute and a
  // text; the trail byte 0x5C ('\') of 乗 (81 5C) must not disturb parsing.
  const std::string file =
      dir.write("gbk.xml",
                "<?xml version=\"1.0\" encoding=\"GBK\"?>\n"
                "<plugin><t name=\"\xB1\xED\xC3\xFB\">\x81\x5C\xB1\xED</t></plugin>");
  IConfigNode* root = qvrt::loadConfigFile(file.c_str());
  ASSERT_NE(root, nullptr);
  IConfigNode* t = root->getChildByPath("t");
  ASSERT_NE(t, nullptr);
  // The bytes come back as they were written, with no conversion to UTF-8 despite the declared
  // encoding, so a caller has to treat names and texts as GBK itself.
  EXPECT_STREQ(t->getAttrValue("name"), "\xB1\xED\xC3\xFB");
  EXPECT_STREQ(t->getText(), "\x81\x5C\xB1\xED");
  root->Release();
}

TEST(ConfigDocumentTest, ServiceAnswersToItsIdentifier) {
  qvrt::ConfigService* service = qvrt::createConfigService();
  ASSERT_NE(service, nullptr);
  // The cast yields the address of the IConfigService part, which in C++ need not equal the
  // object's own address. The first name in the list differs from the identifier only by its
  // capital C.
  qvtest::expectServiceIdentity(service, "com.marovek.tulda.config",
                                static_cast<IConfigService*>(service),
                                {"com.marovek.tulda.Config", nullptr});
}

}  // namespace
