// The environment listing as a Go net/http/fcgi responder, for
// bench/fastcgi/run to time beside envpage: the same HTML, the same four
// characters escaped, one response written at once.
//
// Started with a listening socket as standard input (spawn-fcgi), it serves
// FastCGI connections from it; several copies can share one socket.
//
// The package hands a handler an http.Request and a map of what it did not
// fold into the request (fcgi.ProcessEnv), not the params as they arrived:
// the listing rebuilds each variable it can, the request's own first in a
// fixed order, then the headers and the rest each sorted by name. Variables
// the package drops (SCRIPT_NAME, PATH_INFO, HTTPS, REMOTE_HOST) are missing.
package main

import (
	"io"
	"net"
	"net/http"
	"net/http/fcgi"
	"os"
	"sort"
	"strconv"
	"strings"
)

var escaper = strings.NewReplacer("&", "&amp;", "<", "&lt;", ">", "&gt;", `"`, "&quot;")

// writeEntry adds one listed variable, escaped, as a line of the page.
func writeEntry(page *strings.Builder, name, value string) {
	escaper.WriteString(page, name)
	page.WriteByte('=')
	escaper.WriteString(page, value)
	page.WriteString("<br>\r\n")
}

// headerVariable is the CGI name of a request header: Accept-Language
// becomes HTTP_ACCEPT_LANGUAGE.
func headerVariable(name string) string {
	return "HTTP_" + strings.ToUpper(strings.ReplaceAll(name, "-", "_"))
}

func listEnvironment(w http.ResponseWriter, r *http.Request) {
	env := fcgi.ProcessEnv(r)
	var page strings.Builder
	page.Grow(4096)
	page.WriteString("<HTML><HEAD><TITLE>CGI</TITLE></HEAD>\r\n<BODY>\r\n")
	page.WriteString("<Center><H2>Vellamor</H2></Center>\r\n<hr>\r\n")
	page.WriteString("<H2>Environment variables sent by ")
	escaper.WriteString(&page, env["SERVER_SOFTWARE"])
	page.WriteString("</H2>\r\n")

	contentLength := ""
	if r.ContentLength > 0 {
		contentLength = strconv.FormatInt(r.ContentLength, 10)
	}
	// The package leaves RequestURI empty; the URL was parsed from it.
	requestURI := r.RequestURI
	if requestURI == "" {
		requestURI = r.URL.RequestURI()
	}
	remoteAddr, remotePort, err := net.SplitHostPort(r.RemoteAddr)
	if err != nil {
		remoteAddr, remotePort = r.RemoteAddr, ""
	}
	writeEntry(&page, "QUERY_STRING", r.URL.RawQuery)
	writeEntry(&page, "REQUEST_METHOD", r.Method)
	writeEntry(&page, "CONTENT_TYPE", r.Header.Get("Content-Type"))
	writeEntry(&page, "CONTENT_LENGTH", contentLength)
	writeEntry(&page, "REQUEST_URI", requestURI)
	writeEntry(&page, "SERVER_PROTOCOL", r.Proto)
	writeEntry(&page, "REMOTE_ADDR", remoteAddr)
	writeEntry(&page, "REMOTE_PORT", remotePort)
	writeEntry(&page, "HTTP_HOST", r.Host)

	headers := make([]string, 0, len(r.Header))
	for name := range r.Header {
		if name != "Content-Type" {
			headers = append(headers, name)
		}
	}
	sort.Strings(headers)
	for _, name := range headers {
		writeEntry(&page, headerVariable(name), strings.Join(r.Header[name], ", "))
	}

	names := make([]string, 0, len(env))
	for name := range env {
		names = append(names, name)
	}
	sort.Strings(names)
	for _, name := range names {
		writeEntry(&page, name, env[name])
	}

	page.WriteString("<br>\r\n</BODY></HTML>\r\n")
	w.Header().Set("Content-Type", "text/html")
	w.WriteHeader(http.StatusOK)
	io.WriteString(w, page.String())
}

func main() {
	if err := fcgi.Serve(nil, http.HandlerFunc(listEnvironment)); err != nil {
		os.Stderr.WriteString("envpage-go: " + err.Error() + "\n")
		os.Exit(1)
	}
}
