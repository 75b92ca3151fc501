// A stand-in for envpage's FastCGI responder mode, so the server tests can
// be written and proved before the program answers FastCGI itself. It
// writes the program's page and error page; the protocol is net/http/fcgi's.
// When descriptor 0 is a listening socket it serves one connection at a
// time on it, as the program will; otherwise it answers once as a CGI
// program. On SIGTERM it finishes the request in hand and exits 0.
//
// The library gives a handler its params as a map, so the stand-in reads
// the records as they pass to keep the order they came in. When a file
// fastcgi-notes.log stands beside the executable, one line per request
// about the records the server sent is appended to it.
package main

import (
	"bytes"
	"fmt"
	"io"
	"net"
	"net/http"
	"net/http/fcgi"
	"os"
	"os/signal"
	"path/filepath"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
)

// Set at build time: go build -ldflags "-X main.adminAddress=ops@example.org".
var adminAddress = "webmaster@localhost"

const invalidURLData = "Invalid data passed to UrlDecode() function. Error Number =  65001"

type pair struct{ name, value string }

func escapeHTML(text string) string {
	return strings.NewReplacer("&", "&amp;", "<", "&lt;", ">", "&gt;", `"`, "&quot;").Replace(text)
}

func writeLine(out *bytes.Buffer, line string) {
	out.WriteString(line)
	out.WriteString("\r\n")
}

// renderPage is the listing without its header lines.
func renderPage(software string, entries []string) []byte {
	var out bytes.Buffer
	for _, line := range []string{"<HTML><HEAD><TITLE>CGI</TITLE></HEAD>", "<BODY>",
		"<Center><H2>Vellamor</H2></Center>", "<hr>",
		"<H2>Environment variables sent by " + escapeHTML(software) + "</H2>"} {
		writeLine(&out, line)
	}
	for _, entry := range entries {
		writeLine(&out, escapeHTML(entry)+"<br>")
	}
	writeLine(&out, "<br>")
	writeLine(&out, "</BODY></HTML>")
	return out.Bytes()
}

func renderErrorPage(script, text string) []byte {
	var out bytes.Buffer
	for _, line := range []string{"<HTML><HEAD><TITLE>Internal Error</TITLE></HEAD>", "<BODY>",
		"<H1>Error in " + escapeHTML(script) + "</H1>",
		"The following internal error has occurred:",
		"<PRE>" + text + "</PRE>",
		"<I>Please</I> note what you were doing when this problem occurred, ",
		"so we can identify and correct it. Write down the Web page you were ",
		"using, any data you may have entered into a form or search box, ",
		"and anything else that may help us duplicate the problem.",
		"Then contact the administrator of this service: ",
		`<A HREF="mailto:` + adminAddress + `">`,
		"<ADDRESS>&lt;" + adminAddress + "&gt;</ADDRESS></A>",
		"</BODY></HTML>"} {
		writeLine(&out, line)
	}
	return out.Bytes()
}

func hexValue(c byte) int {
	switch {
	case c >= '0' && c <= '9':
		return int(c - '0')
	case c >= 'a' && c <= 'f':
		return int(c-'a') + 10
	case c >= 'A' && c <= 'F':
		return int(c-'A') + 10
	}
	return -1
}

// wellFormed tells whether the program's decoder takes text: plus signs
// are blanks first, each '%' needs a hex digit after it, and a second one
// unless the text ends after the first.
func wellFormed(text string) bool {
	for i := 0; i < len(text); i++ {
		if text[i] != '%' {
			continue
		}
		if i+1 >= len(text) || hexValue(text[i+1]) < 0 {
			return false
		}
		if i+2 >= len(text) {
			return true
		}
		if hexValue(text[i+2]) < 0 {
			return false
		}
		i += 2
	}
	return true
}

// fieldsWellFormed splits text as the program does: an entry from its
// start to the first '&' after its '=', a segment without '=' joined to
// the next entry's name, a trailing one never decoded.
func fieldsWellFormed(text string) bool {
	start := 0
	for start <= len(text) {
		eq := strings.IndexByte(text[start:], '=')
		if eq < 0 {
			return true
		}
		eq += start
		amp := strings.IndexByte(text[eq+1:], '&')
		if amp < 0 {
			amp = len(text)
		} else {
			amp += eq + 1
		}
		if !wellFormed(text[start:eq]) || !wellFormed(text[eq+1:amp]) {
			return false
		}
		start = amp + 1
	}
	return true
}

func lookup(pairs []pair, name string) string {
	for _, p := range pairs {
		if p.name == name {
			return p.value
		}
	}
	return ""
}

// answer is the status and page the program gives for these variables and body.
func answer(pairs []pair, body []byte, bodyErr string) (int, []byte) {
	script := lookup(pairs, "SCRIPT_NAME")
	if bodyErr != "" {
		return 500, renderErrorPage(script, bodyErr)
	}
	if lookup(pairs, "REQUEST_METHOD") == "POST" &&
		strings.Contains(strings.ToLower(lookup(pairs, "CONTENT_TYPE")), "www-form-urlencoded") &&
		!fieldsWellFormed(string(body)) {
		return 500, renderErrorPage(script, invalidURLData)
	}
	if !fieldsWellFormed(lookup(pairs, "QUERY_STRING")) {
		return 500, renderErrorPage(script, invalidURLData)
	}
	entries := make([]string, len(pairs))
	for i, p := range pairs {
		entries[i] = p.name + "=" + p.value
	}
	return 200, renderPage(lookup(pairs, "SERVER_SOFTWARE"), entries)
}

func declaredLength(pairs []pair) int64 {
	n, err := strconv.ParseInt(strings.TrimSpace(lookup(pairs, "CONTENT_LENGTH")), 10, 64)
	if err != nil || n < 0 {
		return 0
	}
	return n
}

func readBody(pairs []pair, in io.Reader) ([]byte, string) {
	if lookup(pairs, "REQUEST_METHOD") != "POST" {
		return nil, ""
	}
	want := declaredLength(pairs)
	body, _ := io.ReadAll(io.LimitReader(in, want))
	if int64(len(body)) < want {
		return nil, fmt.Sprintf("Request body ended after %d of %d bytes. Error Number =  65005", len(body), want)
	}
	return body, ""
}

// --- CGI, when descriptor 0 is no listening socket ---

func serveCGI() {
	var pairs []pair
	for _, entry := range os.Environ() {
		name, value, _ := strings.Cut(entry, "=")
		pairs = append(pairs, pair{name, value})
	}
	body, bodyErr := readBody(pairs, os.Stdin)
	code, page := answer(pairs, body, bodyErr)
	status := "Status: 200 OK"
	if code != 200 {
		status = "Status: 500 Internal Server Error"
	}
	os.Stdout.Write([]byte(status + "\r\nContent-type: text/html\r\n\r\n"))
	os.Stdout.Write(page)
	if code != 200 {
		os.Exit(1)
	}
}

// --- Reading the records as they pass ---

// recordStream cuts a byte stream into records: version, type, request id,
// content length, padding length, reserved, then content and padding.
type recordStream struct {
	pending  []byte
	onRecord func(kind byte, id uint16, content []byte, padding int)
}

func (s *recordStream) feed(data []byte) {
	s.pending = append(s.pending, data...)
	for len(s.pending) >= 8 {
		length := int(s.pending[4])<<8 | int(s.pending[5])
		padding := int(s.pending[6])
		if len(s.pending) < 8+length+padding {
			return
		}
		s.onRecord(s.pending[1], uint16(s.pending[2])<<8|uint16(s.pending[3]), s.pending[8:8+length], padding)
		s.pending = s.pending[8+length+padding:]
	}
	if len(s.pending) == 0 {
		s.pending = nil
	}
}

func readPairLength(b []byte) (int, []byte, bool) {
	if len(b) >= 1 && b[0]&0x80 == 0 {
		return int(b[0]), b[1:], true
	}
	if len(b) >= 4 {
		return int(b[0]&0x7f)<<24 | int(b[1])<<16 | int(b[2])<<8 | int(b[3]), b[4:], true
	}
	return 0, nil, false
}

func decodePairs(b []byte) ([]pair, bool) {
	var pairs []pair
	for len(b) > 0 {
		var nameLength, valueLength int
		var ok bool
		if nameLength, b, ok = readPairLength(b); !ok {
			return pairs, false
		}
		if valueLength, b, ok = readPairLength(b); !ok || len(b) < nameLength+valueLength {
			return pairs, false
		}
		pairs = append(pairs, pair{string(b[:nameLength]), string(b[nameLength : nameLength+valueLength])})
		b = b[nameLength+valueLength:]
	}
	return pairs, true
}

// What a server sent for one request, for the notes.
type requestNotes struct {
	flags         byte
	role          int
	paramRecords  int
	paramBytes    []byte
	splitPair     bool // a name-value pair runs across a record boundary
	stdinRecords  int
	stdinBytes    int
	paddedRecords int
	others        []string
}

var recordNames = map[byte]string{1: "BEGIN_REQUEST", 2: "ABORT_REQUEST", 3: "END_REQUEST", 4: "PARAMS",
	5: "STDIN", 6: "STDOUT", 7: "STDERR", 8: "DATA", 9: "GET_VALUES", 10: "GET_VALUES_RESULT", 11: "UNKNOWN_TYPE"}

var (
	// The params of each request whose params are complete, by the client
	// connection it came on: a client connection has one request at a time.
	paramsMutex    sync.Mutex
	paramsByClient = map[string][]pair{}
	inFlight       int64
	stopping       int32
	connections    int64
	notesFile      *os.File
	notesMutex     sync.Mutex
)

func note(line string) {
	if notesFile == nil {
		return
	}
	notesMutex.Lock()
	defer notesMutex.Unlock()
	notesFile.WriteString(line + "\n")
}

type tracedConn struct {
	net.Conn
	number    int64
	in, out   recordStream
	requests  map[uint16]*requestNotes
	served    int
	closeOnce sync.Once
	release   func()
	peerEnded bool
	// The reader and the handlers' writes both reach requests.
	mutex sync.Mutex
}

func newTracedConn(c net.Conn, release func()) *tracedConn {
	t := &tracedConn{Conn: c, number: atomic.AddInt64(&connections, 1), requests: map[uint16]*requestNotes{},
		release: release}
	t.in.onRecord = t.fromServer
	t.out.onRecord = t.fromResponder
	return t
}

func (t *tracedConn) fromServer(kind byte, id uint16, content []byte, padding int) {
	t.mutex.Lock()
	defer t.mutex.Unlock()
	r := t.requests[id]
	if kind == 1 && len(content) >= 3 {
		r = &requestNotes{role: int(content[0])<<8 | int(content[1]), flags: content[2]}
		t.requests[id] = r
		atomic.AddInt64(&inFlight, 1)
	}
	if r == nil {
		if id == 0 {
			note(fmt.Sprintf("connection %d: management record %s", t.number, recordNames[kind]))
		} else {
			note(fmt.Sprintf("connection %d: %s for request %d, which is not open", t.number, recordNames[kind], id))
		}
		return
	}
	if padding > 0 {
		r.paddedRecords++
	}
	switch kind {
	case 1:
	case 4:
		if len(content) > 0 {
			r.paramRecords++
			r.paramBytes = append(r.paramBytes, content...)
			if _, whole := decodePairs(r.paramBytes); !whole {
				r.splitPair = true
			}
			return
		}
		pairs, whole := decodePairs(r.paramBytes)
		if !whole {
			note(fmt.Sprintf("connection %d: request %d params do not decode", t.number, id))
		}
		paramsMutex.Lock()
		paramsByClient[clientKey(lookup(pairs, "REMOTE_ADDR"), lookup(pairs, "REMOTE_PORT"))] = pairs
		paramsMutex.Unlock()
	case 5:
		r.stdinRecords++
		r.stdinBytes += len(content)
	default:
		name := recordNames[kind]
		if name == "" {
			name = fmt.Sprintf("type %d", kind)
		}
		r.others = append(r.others, name)
	}
}

func (t *tracedConn) fromResponder(kind byte, id uint16, content []byte, padding int) {
	if kind != 3 {
		return
	}
	t.mutex.Lock()
	defer t.mutex.Unlock()
	r := t.requests[id]
	delete(t.requests, id)
	if r == nil {
		return
	}
	// Its end is written: the request is no longer in hand.
	atomic.AddInt64(&inFlight, -1)
	t.served++
	pairs, _ := decodePairs(r.paramBytes)
	others := "none"
	if len(r.others) > 0 {
		others = strings.Join(r.others, " ")
	}
	note(fmt.Sprintf("connection %d request %d: role %d, flags %d (keep_conn %t); %d params in %d records"+
		" (a pair across records: %t); %d stdin bytes in %d records; %d padded records; other records: %s",
		t.number, id, r.role, r.flags, r.flags&1 == 1, len(pairs), r.paramRecords, r.splitPair, r.stdinBytes,
		r.stdinRecords, r.paddedRecords, others))
}

func (t *tracedConn) Read(b []byte) (int, error) {
	n, err := t.Conn.Read(b)
	t.in.feed(b[:n])
	if err != nil {
		t.peerEnded = true
	}
	return n, err
}

func (t *tracedConn) Write(b []byte) (int, error) {
	// Read before it goes: once a request's end is out, the server may
	// begin the next one under the same id before this write returns.
	t.out.feed(b)
	n, err := t.Conn.Write(b)
	if atomic.LoadInt32(&stopping) == 1 && atomic.LoadInt64(&inFlight) == 0 {
		os.Exit(0) // stopped by SIGTERM, and the request in hand has ended
	}
	return n, err
}

func (t *tracedConn) Close() error {
	err := t.Conn.Close()
	t.closeOnce.Do(func() {
		by := "the responder"
		if t.peerEnded {
			by = "the server"
		}
		t.mutex.Lock()
		defer t.mutex.Unlock()
		note(fmt.Sprintf("connection %d closed by %s after %d requests", t.number, by, t.served))
		// Requests never ended are no longer in hand either.
		atomic.AddInt64(&inFlight, -int64(len(t.requests)))
		t.release()
	})
	return err
}

// oneAtATime hands out a connection only when the one before is closed.
type oneAtATime struct {
	net.Listener
	free chan struct{}
}

func (l *oneAtATime) Accept() (net.Conn, error) {
	<-l.free
	c, err := l.Listener.Accept()
	if err != nil {
		l.free <- struct{}{}
		return nil, err
	}
	return newTracedConn(c, func() { l.free <- struct{}{} }), nil
}

// clientKey is REMOTE_ADDR and REMOTE_PORT as the library joins them into
// the request's RemoteAddr; with port empty, address is that already.
func clientKey(address, port string) string {
	if port == "" {
		return address
	}
	return net.JoinHostPort(address, port)
}

func serveRequest(w http.ResponseWriter, r *http.Request) {
	paramsMutex.Lock()
	key := clientKey(r.RemoteAddr, "")
	pairs := paramsByClient[key]
	delete(paramsByClient, key)
	paramsMutex.Unlock()
	if lookup(pairs, "REQUEST_METHOD") != r.Method || lookup(pairs, "QUERY_STRING") != r.URL.RawQuery {
		note(fmt.Sprintf("lost track of %s %s from %s: params held for %s are for %s %s", r.Method, r.URL.RawQuery,
			r.RemoteAddr, key, lookup(pairs, "REQUEST_METHOD"), lookup(pairs, "QUERY_STRING")))
		w.WriteHeader(http.StatusInternalServerError)
		w.Write([]byte("the stand-in lost track of which params are this request's\r\n"))
		return
	}
	body, bodyErr := readBody(pairs, r.Body)
	code, page := answer(pairs, body, bodyErr)
	w.Header().Set("Content-Type", "text/html")
	w.WriteHeader(code)
	w.Write(page)
}

func main() {
	// A socket is not enough: mod_cgid hands a CGI program a connected one,
	// and python3's CGI server the client's own.
	if listening, err := syscall.GetsockoptInt(0, syscall.SOL_SOCKET, syscall.SO_ACCEPTCONN); err != nil || listening != 1 {
		serveCGI()
		return
	}
	listener, err := net.FileListener(os.Stdin)
	if err != nil {
		fmt.Fprintf(os.Stderr, "fastcgi stand-in: %v\n", err)
		os.Exit(1)
	}
	if executable, err := os.Executable(); err == nil {
		notesFile, _ = os.OpenFile(filepath.Join(filepath.Dir(executable), "fastcgi-notes.log"),
			os.O_WRONLY|os.O_APPEND, 0)
	}
	single := &oneAtATime{Listener: listener, free: make(chan struct{}, 1)}
	single.free <- struct{}{}

	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGTERM)
	go func() {
		<-stop
		atomic.StoreInt32(&stopping, 1)
		listener.Close()
		// With a request in hand, the write of its end exits instead.
		if atomic.LoadInt64(&inFlight) == 0 {
			os.Exit(0)
		}
	}()
	err = fcgi.Serve(single, http.HandlerFunc(serveRequest))
	if atomic.LoadInt32(&stopping) == 1 {
		select {} // SIGTERM closed the listener; the goroutine above ends the process
	}
	fmt.Fprintf(os.Stderr, "fastcgi stand-in: %v\n", err)
	os.Exit(1)
}
