// Everything a program of the Zorvane service includes: the records, the interfaces, the
// brokers, the text conversions, the marshallers and the version.
#pragma once

#include "vyr/iface/zorvane/connectresult.h"
#include "vyr/iface/zorvane/imonitorclient.h"
#include "vyr/iface/zorvane/interfacebrokers.h"
#include "vyr/iface/zorvane/izorvane.h"
#include "vyr/iface/zorvane/jobattributes.h"
#include "vyr/iface/zorvane/logmessage.h"
#include "vyr/iface/zorvane/logtype.h"
#include "vyr/iface/zorvane/recordmarshallers.h"
#include "vyr/iface/zorvane/referencemarshallers.h"
#include "vyr/iface/zorvane/tostring.h"
#include "vyr/iface/zorvane/version.h"
