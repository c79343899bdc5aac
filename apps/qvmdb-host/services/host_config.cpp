/*
 * Reads the host's XML configuration into plain fields and answers later questions about it.
 * load() has to come first: it fixes path and folder, which resolve() needs for relative names,
 * and keeps the parsed tree in root. The plug-in entries point into that tree, which stays alive
 * until the destructor releases it. checkBackEndFiles(), cachedTables() and settingProblems() then
 * walk the same tree without changing it, the last one building on the table list of the second.
 */
#include "apps/qvmdb-host/services/host_config.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/runtime/config/config_service.h"
#include "platform/runtime/qvdb/qvdb_service.h"

namespace {

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// A null node and an absent attribute both give "", so callers can pass a child lookup's result
// straight in without testing it.
std::string attribute(IConfigNode* node, const char* name) {
  const char* value = node != nullptr ? node->getAttrValue(name) : nullptr;
  return value != nullptr ? value : "";
}

bool isTrue(const std::string& value) { return value == "true" || value == "1" || value == "yes"; }

// The folder of the running program.
std::string programFolder() {
  char buffer[PATH_MAX];
  // readlink() adds no terminating zero, so the string is built from the length it returns.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "";
  std::string path(buffer, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/'));
}

}  // namespace

std::string absolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char buffer[PATH_MAX];
  // Without a readable working folder the path goes back as it came, still relative.
  if (::getcwd(buffer, sizeof buffer) == nullptr) return path;
  std::string base = buffer;
  // Leading "./" parts are dropped: "./conf/host.xml" seen from /srv becomes "/srv/conf/host.xml".
  // Any "../" stays in the result.
  std::string rest = path;
  while (rest.compare(0, 2, "./") == 0) rest.erase(0, 2);
  return base + "/" + rest;
}

bool ensureFolderOf(const std::string& file, unsigned mode, bool& created, std::string& error) {
  created = false;
  const std::size_t slash = file.rfind('/');
  // A bare file name, or a file directly under "/", has no folder to make.
  if (slash == std::string::npos || slash == 0) return true;
  const std::string folder = file.substr(0, slash);
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return true;
    error = folder + " is no folder";
    return false;
  }
  std::size_t at = 0;
  // Goes from the top down, because mkdir() makes one level at a time. For "/a/b/c" the parts are
  // "/a", "/a/b" and, once no further slash is found, the whole "/a/b/c". Searching from at + 1
  // skips the leading slash, so an empty part is not tried.
  do {
    at = folder.find('/', at + 1);
    const std::string part = folder.substr(0, at);
    // EEXIST is no failure: the upper parents usually exist already, and another process may make
    // one between the stat() above and this call.
    if (::mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      error = "cannot create the folder " + part + ": " + std::strerror(errno) +
              "; create it, or name another";
      return false;
    }
  } while (at != std::string::npos);
  created = true;
  return true;
}

HostConfig::~HostConfig() {
  if (root != nullptr) root->Release();
}

std::string HostConfig::resolve(const std::string& relative) const {
  // An empty name has to stay empty; joined with the folder it would turn a setting that is not
  // configured into the folder's own path.
  if (relative.empty() || relative[0] == '/') return relative;
  return folder + "/" + relative;
}

// Expects a fresh object, since it overwrites root and appends to plugins. On failure the fields
// read so far stay filled, so they are of use only after a true result.
bool HostConfig::load(const std::string& configPath, std::string& error) {
  path = absolutePath(configPath);
  // "/etc/host.xml" gives "/etc"; a file directly under the root gives "", which becomes "/".
  folder = path.substr(0, path.rfind('/'));
  if (folder.empty()) folder = "/";
  root = qvrt::loadConfigFile(path.c_str());
  if (root == nullptr) {
    error = exists(path)
                ? "the host configuration " + path +
                      " is no well-formed XML file: " + qvrt::describeConfigFailure(path.c_str())
                : "the host configuration " + path + " does not exist";
    return false;
  }
  pub = root->getChildByPath("pub");
  logFile = resolve(attribute(root->getChildByPath("log"), "file"));

  for (IConfigNode* child = root->getFirstChild(); child != nullptr;
       child = child->getNextSibling()) {
    // Plug-in elements are the children that name a library.
    const char* library = child->getAttrValue("library");
    // An absent library= means the element is something else, such as the log or http settings,
    // and is passed over; an empty one is an error below.
    if (library == nullptr) continue;
    PluginEntry entry;
    // Borrowed from the tree that root holds, so it must not be used after this object is gone.
    entry.node = child;
    entry.stem = attribute(child, "entry");
    if (entry.stem.empty()) entry.stem = "MDB";
    std::string name = library;
    if (name.empty()) {
      error = "a plug-in element of " + path + " has an empty library=";
      return false;
    }
    // A name with a slash is a path and is taken from the configuration's folder without a test
    // that it exists. A bare name is looked for beside the configuration, then beside the program,
    // and the first hit wins.
    if (name.find('/') != std::string::npos) {
      entry.library = resolve(name);
    } else if (exists(folder + "/" + name)) {
      entry.library = folder + "/" + name;
    } else if (exists(programFolder() + "/" + name)) {
      entry.library = programFolder() + "/" + name;
    } else {
      entry.library = name;  // the system's library search (LD_LIBRARY_PATH, ...)
      entry.searched = {folder + "/" + name, programFolder() + "/" + name};
    }
    plugins.push_back(entry);
  }
  if (plugins.empty()) {
    error = path +
            " names no plug-in (an element with a library= attribute, such as <plugin "
            "library=\"libqvmdb.so\">)";
    return false;
  }

  IConfigNode* http = root->getChildByPath("http");
  httpAddress = attribute(http, "address");
  tokenFile = resolve(attribute(http, "token_file"));
  httpCertFile = resolve(attribute(http, "cert_file"));
  httpKeyFile = resolve(attribute(http, "key_file"));
  // Only the exact text "true" turns this on; "1" and "yes", which isTrue() accepts elsewhere,
  // leave it off.
  httpInsecure = attribute(http, "insecure") == "true";

  dataEncoding = "UTF-8";
  IConfigNode* sources = root->getChildByPath("datasources");
  std::string chosen;
  for (IConfigNode* child = sources != nullptr ? sources->getFirstChild() : nullptr;
       child != nullptr; child = child->getNextSibling()) {
    std::string encoding = attribute(child, "encoding");
    if (encoding.empty()) encoding = "UTF-8";
    // The first source sets the encoding and the others must match it letter for letter. A source
    // without encoding= counts as UTF-8, so it conflicts with one that says "GBK".
    if (chosen.empty()) {
      chosen = encoding;
    } else if (chosen != encoding) {
      // Log values do not say which source they come from, so the host can
      // only show one encoding well.
      error = "the data sources of " + path;
      error += " name different encodings (";
      error += chosen;
      error += ", ";
      error += encoding;
      error += "); the host shows one: give them all the same";
      return false;
    }
  }
  if (!chosen.empty()) dataEncoding = chosen;
  return true;
}

bool HostConfig::checkBackEndFiles(std::string& error) const {
  IConfigNode* sources = root != nullptr ? root->getChildByPath("datasources") : nullptr;
  if (sources == nullptr) return true;
  // The resolved list has the final paths and the XML elements have the driver= and create= texts,
  // so the loop below pairs the two by name.
  std::vector<qvrt::DataSourceConfig> resolved = qvrt::readDataSources(sources, nullptr, folder);
  for (IConfigNode* child = sources->getFirstChild(); child != nullptr;
       child = child->getNextSibling()) {
    if (attribute(child, "driver") != "sqlite" || isTrue(attribute(child, "create"))) continue;
    const std::string name = attribute(child, "name");
    for (const auto& source : resolved) {
      // ":memory:" is SQLite's name for a database held in memory, so there is no file to look
      // for.
      if (source.name != name || source.path_or_conninfo == ":memory:") continue;
      if (source.path_or_conninfo.empty()) {
        error = "data source " + name + ": no path= for its SQLite file";
        return false;
      }
      if (!exists(source.path_or_conninfo)) {
        error = "data source " + name + ": the SQLite file " + source.path_or_conninfo +
                " does not exist (create=\"true\" on the data source lets it be created empty)";
        return false;
      }
    }
  }
  return true;
}

std::vector<HostConfig::CachedTable> HostConfig::cachedTables() const {
  std::vector<CachedTable> tables;
  for (const PluginEntry& plugin : plugins) {
    IConfigNode* args = plugin.node->getChildByPath("args");
    // Set only while one plug-in is handled: the tree of its config_file, owned here and released
    // at the end of the turn.
    IConfigNode* replaced = nullptr;
    const std::string file = attribute(args, "config_file");
    if (!file.empty()) {
      // The plug-in reads the file through the host's configuration
      // service, which takes a relative name from this file's folder.
      replaced = qvrt::loadConfigFile(resolve(file).c_str());
      // A file that loads replaces the host's <args> completely, so if it has no <args> the
      // plug-in adds no tables. A file that does not load leaves the host's <args> in use.
      if (replaced != nullptr) args = replaced->getChildByPath("args");
    }
    IConfigNode* list = args != nullptr ? args->getChildByPath("qvmdb") : nullptr;
    for (IConfigNode* child = list != nullptr ? list->getFirstChild() : nullptr; child != nullptr;
         child = child->getNextSibling()) {
      // Returns a copy, because the node's text may belong to a tree that is released before the
      // tables are returned.
      auto text = [child](const char* where) {
        IConfigNode* node = child->getChildByPath(where);
        const char* value = node != nullptr ? node->getText() : nullptr;
        return std::string(value != nullptr ? value : "");
      };
      tables.push_back(CachedTable{attribute(child, "name"), attribute(child, "logic_name"),
                                   attribute(child, "type"), text("/statement/select"),
                                   text("/statement/from"), text("/statement/where")});
    }
    // Has to wait until the loop is over, since args, list and child may all point into this tree.
    if (replaced != nullptr) replaced->Release();
  }
  return tables;
}

// Gathers every problem it finds instead of stopping at the first, so that they can be shown
// together.
std::vector<std::string> HostConfig::settingProblems() const {
  IConfigNode* sources = root != nullptr ? root->getChildByPath("datasources") : nullptr;
  std::vector<std::string> problems = qvrt::dataSourceProblems(sources, folder);
  std::vector<std::string> names;
  for (IConfigNode* child = sources != nullptr ? sources->getFirstChild() : nullptr;
       child != nullptr; child = child->getNextSibling()) {
    names.push_back(attribute(child, "name"));
  }
  for (const PluginEntry& plugin : plugins) {
    const std::string file = attribute(plugin.node->getChildByPath("args"), "config_file");
    if (file.empty()) continue;
    // The plug-in would pass over a file it cannot read and cache what the
    // host file says instead.
    const std::string failure = qvrt::describeConfigFailure(resolve(file).c_str());
    if (!failure.empty()) {
      std::string text = "plug-in " + plugin.library + ": config_file=\"" + file + "\" (";
      text += resolve(file);
      text += ") ";
      text += failure;
      problems.push_back(text);
    }
  }
  for (const CachedTable& table : cachedTables()) {
    const std::string label = "cached table " + (table.name.empty() ? "(no name=)" : table.name);
    // The plug-in reads the type as a number, 0 when absent.
    if (!table.type.empty() && table.type != "0" && table.type != "1") {
      problems.push_back(label + ": type=\"" + table.type +
                         "\" is no cache policy (1 whole table, 0 partial)");
    }
    // An empty logic_name is not reported. For an unknown one the text lists the configured names,
    // for example "main, history", or says that there is none.
    if (!table.logicName.empty() &&
        std::find(names.begin(), names.end(), table.logicName) == names.end()) {
      std::string known;
      for (const std::string& name : names) known += (known.empty() ? "" : ", ") + name;
      problems.push_back(label + ": logic_name=\"" + table.logicName +
                         "\" names no data source of <datasources> (" +
                         (known.empty() ? std::string("there is none") : known) + ")");
    }
  }
  return problems;
}
