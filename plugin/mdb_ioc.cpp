// CMDBIoC: identity and the hand-over of configuration nodes and services.
#include <cstring>

#include "host/component_ids.h"
#include "plugin/bqs_mdb_impl.h"

// Connects the host to the CMDBImpl object: the host asks here for the cache service or this
// container, and hands over configuration nodes and services. What arrives is stored directly in
// CMDBImpl's fields, which the loading and query code reads later. An unknown identifier yields 0
// and a null output pointer.
int32 CMDBIoC::QueryInterface(const char* id, void** out) {
  if (out == nullptr) return 0;
  if (id != nullptr && std::strcmp(id, qvid::kMdb) == 0) {
    *out = static_cast<IMdbService*>(m_lpMdbImpl);
    return 1;
  }
  if (id != nullptr && std::strcmp(id, qvid::kIoC) == 0) {
    *out = static_cast<IIoC*>(this);
    return 1;
  }
  *out = nullptr;
  return 0;
}

int32 CMDBIoC::SetObject(const char* name, IKnown* object) {
  if (object == nullptr || name == nullptr) return 1;
  if (std::strcmp(name, "plugin") == 0) {
    // The reference is taken before keepPluginNode releases the node held before, so handing over
    // the same node twice can't drop its last reference in between.
    object->AddRef();
    auto* node = static_cast<IConfigNode*>(object);
    m_lpMdbImpl->m_lpPluginConfig = node;
    m_lpMdbImpl->keepPluginNode(node);
  } else if (std::strcmp(name, "pub") == 0) {
    object->AddRef();
    auto* node = static_cast<IConfigNode*>(object);
    m_lpMdbImpl->m_lpPubConfig = node;
    m_lpMdbImpl->keepPubNode(node);
  }
  // Names other than "plugin" and "pub" are ignored yet still answered with 1, and no reference is
  // taken on their object.
  return 1;
}

int32 CMDBIoC::SetDependService(const char* id, IKnown* service) {
  if (id == nullptr) return 0;
  CMDBImpl* impl = m_lpMdbImpl;
  if (std::strcmp(id, qvid::kLog) == 0) {
    impl->m_lpLog = static_cast<ILogService*>(service);
  } else if (std::strcmp(id, qvid::kPackSvr) == 0) {
    impl->m_lpPackSvr = static_cast<IPackService*>(service);
  } else if (std::strcmp(id, qvid::kQVDB) == 0) {
    impl->m_lpQVDBSvr = static_cast<IQVDBService*>(service);
  } else if (std::strcmp(id, qvid::kRTransmit) == 0) {
    impl->m_lpRTransmit = static_cast<IRTransmit*>(service);
  } else if (std::strcmp(id, qvid::kEsbFactory) == 0) {
    impl->m_lpEsbMsgFactory = static_cast<IESBMessageFactory*>(service);
  } else if (std::strcmp(id, qvid::kConfig) == 0) {
    impl->m_lpConfigSvr = static_cast<IConfigService*>(service);
  } else if (std::strcmp(id, qvid::kCore) == 0) {
    impl->m_lpCore = service;
  } else {
    // An unrecognised identifier stores nothing and returns 0.
    return 0;
  }
  return 1;
}
