// The control protocol between the library and the PX proxy, as both sides
// speak it: request lines, header names and configure keys. One definition,
// so that the library's requests and the proxy's parser cannot drift apart.
// Header-only: the library and pxproxy include it alike.
#pragma once

// Requests, each piece with the line end it carries.
inline constexpr char CONFIGURE_REQUEST_LINE[] = "GET http://127.0.0.1/configure HTTP/1.1\r\n";
inline constexpr char HEARTBEAT_REQUEST[] = "GET http://127.0.0.1/heartbeat HTTP/1.1\r\nX-HEARTBEAT: 1\r\n\r\n";
// The set-host request line is the prefix, the probe host name, the suffix.
inline constexpr char SET_HOST_METHOD[] = "HEAD";
inline constexpr char SET_HOST_REQUEST_PREFIX[] = "HEAD http://";
inline constexpr char SET_HOST_REQUEST_SUFFIX[] = " HTTP/1.1\r\n";
inline constexpr char SET_HOST_USER_AGENT_LINE[] = "User-Agent: ZUVSetHost\r\n";
// The first header of every configure request, without a line end: each
// further line is preceded by one.
inline constexpr char CONFIGURE_FIRST_HEADER[] = "X-CONFIGURE: 1";
inline constexpr char LINE_END[] = "\r\n";
inline constexpr char HEAD_END[] = "\r\n\r\n";

// Where the control requests aim, and their paths.
inline constexpr char CONTROL_URL_BASE[] = "http://127.0.0.1";
inline constexpr char CONFIGURE_PATH[] = "/configure";
inline constexpr char HEARTBEAT_PATH[] = "/heartbeat";

// Header names; the answers are searched for them with their colon
// (X-HEARTBEAT is searched without one).
inline constexpr char HEADER_CONFIGURE[] = "X-CONFIGURE";
inline constexpr char HEADER_HEARTBEAT[] = "X-HEARTBEAT";
inline constexpr char HEADER_PP[] = "X-PP";
inline constexpr char ANSWER_CONFIGURE_TAG[] = "X-CONFIGURE:";
inline constexpr char ANSWER_PP_TAG[] = "X-PP:";

// Configure keys. The session request reuses the two parent port keys for
// the session's ports.
inline constexpr char KEY_SCREENNAME[] = "SCREENNAME";
inline constexpr char KEY_CLIENTIP[] = "CLIENTIP";
inline constexpr char KEY_PARENTIP[] = "PARENTIP";
inline constexpr char KEY_PARENTCOMPRESSEDPORT[] = "PARENTCOMPRESSEDPORT";
inline constexpr char KEY_PARENTUNCOMPRESSEDPORT[] = "PARENTUNCOMPRESSEDPORT";
inline constexpr char KEY_ZUV_CLIENT_COOKIE[] = "ZUV_CLIENT_COOKIE";
inline constexpr char KEY_COMPRESSION[] = "COMPRESSION";
inline constexpr char KEY_AUTHSEQUENCENO[] = "AUTHSEQUENCENO";
inline constexpr char KEY_AUTHSSLPARENTPORT[] = "AUTHSSLPARENTPORT";
inline constexpr char KEY_AUTHSESSIONIDLEN[] = "AUTHSESSIONIDLEN";
inline constexpr char KEY_AUTHSESSIONID[] = "AUTHSESSIONID";
inline constexpr char KEY_AUTHSECRETLEN[] = "AUTHSECRETLEN";
inline constexpr char KEY_AUTHSECRET[] = "AUTHSECRET";
