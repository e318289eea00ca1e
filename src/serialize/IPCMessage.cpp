/*
 * Empty special members of the message base class; copying or assigning one transfers nothing.
 */
#include "workerlink/serialize.h"

IPCMessage::IPCMessage() {}

IPCMessage::IPCMessage(const IPCMessage&) {}

IPCMessage& IPCMessage::operator=(const IPCMessage&) { return *this; }

IPCMessage::~IPCMessage() {}
