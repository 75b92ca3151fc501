<?php
// The environment listing as a php-fpm page, for bench/fastcgi/run to time
// beside envpage: the same HTML, the same four characters escaped (byte for
// byte, whatever the character set), one response written at once.
//
// $_SERVER holds the params (php-fpm hands them over last received first),
// after the worker's own USER and HOME and before the entries PHP adds
// itself (PHP_SELF, REQUEST_TIME_FLOAT, REQUEST_TIME), which are left out:
// the page lists them as php-fpm gives them, as envpage lists its own.
const ESCAPES = ['&' => '&amp;', '<' => '&lt;', '>' => '&gt;', '"' => '&quot;'];
const ADDED_BY_PHP = ['PHP_SELF' => true, 'REQUEST_TIME_FLOAT' => true, 'REQUEST_TIME' => true];

header('Content-type: text/html');
$page = "<HTML><HEAD><TITLE>CGI</TITLE></HEAD>\r\n<BODY>\r\n"
    . "<Center><H2>Vellamor</H2></Center>\r\n<hr>\r\n"
    . '<H2>Environment variables sent by ' . strtr($_SERVER['SERVER_SOFTWARE'] ?? '', ESCAPES) . "</H2>\r\n";
foreach ($_SERVER as $name => $value) {
    if (isset(ADDED_BY_PHP[$name])) continue;
    $page .= strtr($name . '=' . $value, ESCAPES) . "<br>\r\n";
}
$page .= "<br>\r\n</BODY></HTML>\r\n";
echo $page;
