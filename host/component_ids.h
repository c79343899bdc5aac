// Component identifiers of the host framework: the names under which the host
// wires services into a component (IIoC::SetDependService) and under which
// objects answer QueryInterface. Compared exactly, case included.
#ifndef QVMDB_HOST_COMPONENT_IDS_H_
#define QVMDB_HOST_COMPONENT_IDS_H_

namespace qvid {

// The cache plug-in's own objects: its main object (IMdbService), its IIoC
// and its IManager.
constexpr char kMdb[] = "com.marovek.tulda.mdb";
constexpr char kIoC[] = "com.marovek.tulda.IoC";
constexpr char kManager[] = "com.marovek.tulda.Manager";

// The host's services, as the plug-in depends on them.
constexpr char kLog[] = "com.marovek.tulda.log";                       // ILogService
constexpr char kPackSvr[] = "com.marovek.tulda.r4packsvr";             // IPackService
constexpr char kRTransmit[] = "rtransmit";                             // IRTransmit
constexpr char kQVDB[] = "com.marovek.tulda.qvdb";                     // IQVDBService
constexpr char kEsbFactory[] = "com.marovek.tulda.esbmessagefactory";  // IESBMessageFactory
constexpr char kConfig[] = "com.marovek.tulda.config";                 // IConfigService
constexpr char kCore[] = "com.marovek.tulda.r4core";  // core service, message-centre client

}  // namespace qvid

#endif  // QVMDB_HOST_COMPONENT_IDS_H_
