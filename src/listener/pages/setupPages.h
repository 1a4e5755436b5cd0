#pragma once
// The pages of setup and builder mode: the two frame pages around the HTML files of the "setup" and
// "config_builder" folders, the files those pages load, the form target that writes "cv_serv.conf", the download
// of configuration text, and the guard that keeps other web sites from driving the mode through a browser.
// Files are read relative to the working directory. Stateless; safe on any thread.

#include <map>
#include <string>

namespace setupPages {

// The empty 200 answer of "/config", "/runserver" and "/exit".
extern const char emptyOkResponse[];

// Whether a setup request may be served: a request with a Host header only when that Host is a loopback name or
// address (any port) or the connection's own local address and port, and, when it also has an Origin, only when
// the Origin is "http://" + Host. Requests without Host (scripts) are not held to it.
bool requestAllowed(const std::map<std::string, std::string> &headers, const std::string &localAddress, int localPort);

// Writes the form fields of postBody into "cv_serv.conf" (merged with what the file holds) and returns the empty
// 200 answer. Throws std::runtime_error "Unknown option " + name for a field that names no option, or when the
// file cannot be written.
std::string writeConfiguration(const std::string &postBody);

// The download of "/configs": the "query" parameter holds fn (file name) and body (the content).
std::string configDownload(const std::map<std::string, std::string> &queryParams, bool gzipAccepted);

// The "/setup" (builder false) or "/builder" frame page.
std::string framePage(bool builder, bool gzipAccepted);

// The folder whose files a request asks for, by its Referer and path: "setup", "config_builder", or "" when
// the request is not for a setup file.
std::string folderFor(const std::string &referer, const std::string &path);

// A file of folder: its content with its type, or, when the path is not a plain file inside the folder, an empty
// 200 answer.
std::string folderFile(const std::string &folder, const std::string &path, bool gzipAccepted);

// The file folder + path under the working directory when path (already decoded) is safe and names a regular file
// inside the folder; "" otherwise.
std::string resolveInside(const std::string &baseDirectory, const std::string &folder, const std::string &path);

} // namespace setupPages
