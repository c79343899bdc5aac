// Configuration nodes and the configuration service of the host.
#ifndef QVMDB_HOST_CONFIG_NODE_H_
#define QVMDB_HOST_CONFIG_NODE_H_

#include "host/qv_base.h"

// One element of a configuration document.
//
// Nodes handed out by a node (children, siblings) belong to the document they
// come from and stay valid as long as any reference to that document or to
// one of its nodes is held; callers never release them. AddRef/Release on a
// node keep the whole document alive.
// Thread safety: a document is read by one thread at a time while it is
// being walked; a finished, unchanged document may be read from many threads.
class IConfigNode : public IKnown {
 public:
  // Slot 3. The element reached by following the element names of `path`,
  // separated by "/", from this node. A leading "/" is ignored: the path is
  // always resolved below this node. NULL when any step has no such child or
  // the path is NULL or empty.
  virtual IConfigNode* getChildByPath(const char* path) = 0;
  // Slot 4. Reserved for the host; returns NULL.
  virtual void* reservedNode4() = 0;
  // Slot 5. The value of the named attribute, NULL when absent. The text is
  // owned by the document.
  virtual const char* getAttrValue(const char* name) = 0;
  // Slot 6. The element's text content, NULL when the element has none.
  virtual const char* getText() = 0;
  // Slot 7. Reserved for the host; returns NULL.
  virtual void* reservedNode7() = 0;
  // Slot 8. First child element in document order, NULL when none.
  virtual IConfigNode* getFirstChild() = 0;
  // Slot 9. Next sibling element in document order, NULL at the end.
  virtual IConfigNode* getNextSibling() = 0;

 protected:
  ~IConfigNode() = default;
};

// A configuration document made by the configuration service.
class IConfigDocument : public IKnown {
 public:
  // Slot 3. Reserved for the host; returns 0.
  virtual int32 reservedDoc3() = 0;
  // Slot 4. Parses the XML file at `path` (`options` is "" and unused) and
  // returns its root element, or NULL when the file is missing or malformed.
  // The root holds one reference to the loaded tree for its receiver, who
  // gives it back with Release; the document itself may be released at once.
  virtual IConfigNode* loadFile(const char* path, const char* options) = 0;

 protected:
  ~IConfigDocument() = default;
};

// "com.marovek.tulda.config". Callable from any thread.
class IConfigService : public IKnown {
 public:
  // Slot 3. A new, empty document owned by the caller (one Release), NULL
  // when memory is short.
  virtual IConfigDocument* createDocument() = 0;

 protected:
  ~IConfigService() = default;
};

#endif  // QVMDB_HOST_CONFIG_NODE_H_
