/*
 * Fixes the names that an application and a distributor must spell identically to find each other
 * on the bus. The application calls Register and Unregister on the object at the distributor's
 * path; the distributor calls Message, NewEndpoint and Unregistered on the object at the
 * connector's path. Each side has a version 1 and a version 2 interface, and both live on the same
 * object. The code here is constants alone, with no state and no order of use.
 */
#pragma once
// The UnifiedPush D-Bus protocol in one place: object paths, interface names and the
// introspection of both sides, versions 1 (plain arguments) and 2 (a{sv} dictionaries). The
// connector (the application), the development distributor and the test distributor speak it.
#include <cstddef>

namespace platform::unifiedpush {

inline constexpr const char* kConnectorPath = "/org/unifiedpush/Connector";
inline constexpr const char* kDistributorPath = "/org/unifiedpush/Distributor";
inline constexpr const char* kConnector1 = "org.unifiedpush.Connector1";
inline constexpr const char* kConnector2 = "org.unifiedpush.Connector2";
inline constexpr const char* kDistributor1 = "org.unifiedpush.Distributor1";
inline constexpr const char* kDistributor2 = "org.unifiedpush.Distributor2";
// Distributors own a bus name in this namespace.
inline constexpr const char* kDistributorNamespace = "org.unifiedpush.Distributor";
// The outcome of Register travels as one of these strings: the `result` argument in version 1, the
// "success" entry of the returned dictionary in version 2. The registration code compares for
// equality with the first, so any other text counts as a refusal.
inline constexpr const char* kRegistrationSucceeded = "REGISTRATION_SUCCEEDED";
inline constexpr const char* kRegistrationFailed = "REGISTRATION_FAILED";

// The interface names are spelled out again inside the XML, so a change to kConnector1 or
// kConnector2 has to be made here too. Version 1 methods return nothing, while version 2 methods
// return a dictionary.
inline constexpr const char* kConnectorXml = R"XML(
<node>
  <interface name="org.unifiedpush.Connector1">
    <method name="Message">
      <arg type="s" name="token" direction="in"/>
      <arg type="ay" name="message" direction="in"/>
      <arg type="s" name="id" direction="in"/>
    </method>
    <method name="NewEndpoint">
      <arg type="s" name="token" direction="in"/>
      <arg type="s" name="endpoint" direction="in"/>
    </method>
    <method name="Unregistered">
      <arg type="s" name="token" direction="in"/>
    </method>
  </interface>
  <interface name="org.unifiedpush.Connector2">
    <method name="Message">
      <arg type="a{sv}" name="args" direction="in"/>
      <arg type="a{sv}" name="res" direction="out"/>
    </method>
    <method name="NewEndpoint">
      <arg type="a{sv}" name="args" direction="in"/>
      <arg type="a{sv}" name="res" direction="out"/>
    </method>
    <method name="Unregistered">
      <arg type="a{sv}" name="args" direction="in"/>
      <arg type="a{sv}" name="res" direction="out"/>
    </method>
  </interface>
</node>)XML";

// Unlike the connector's side, version 1 has output here: Register answers with two strings, which
// the caller reads as "(ss)".
inline constexpr const char* kDistributorXml = R"XML(
<node>
  <interface name="org.unifiedpush.Distributor1">
    <method name="Register">
      <arg type="s" name="service" direction="in"/>
      <arg type="s" name="token" direction="in"/>
      <arg type="s" name="description" direction="in"/>
      <arg type="s" name="result" direction="out"/>
      <arg type="s" name="reason" direction="out"/>
    </method>
    <method name="Unregister">
      <arg type="s" name="token" direction="in"/>
    </method>
  </interface>
  <interface name="org.unifiedpush.Distributor2">
    <method name="Register">
      <arg type="a{sv}" name="args" direction="in"/>
      <arg type="a{sv}" name="res" direction="out"/>
    </method>
    <method name="Unregister">
      <arg type="a{sv}" name="args" direction="in"/>
      <arg type="a{sv}" name="res" direction="out"/>
    </method>
  </interface>
</node>)XML";

}  // namespace platform::unifiedpush
