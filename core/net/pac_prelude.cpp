// The standard proxy auto-config functions, written in the script language and evaluated (strict) in
// every worker before the script itself. Only the four host functions reach outside the heap.
#include "core/net/pac_runtime.hpp"

namespace jorv::core::pac::detail {

// Gives a PAC script its host, address, pattern and time tests, and gives lookups __jorv_find,
// which prefers FindProxyForURLEx and turns null or undefined into an empty string. The host
// functions must exist before a helper that uses them is called. isInNet resolves a name that is
// not dotted IPv4, then compares masked addresses, with >>> 0 keeping them unsigned. The range
// tests strip a trailing GMT through __jorv_args and share __jorv_inRange, which wraps when the
// start exceeds the end: FRI to MON is 5 to 1 and accepts 5, 6, 0 and 1. shExpMatch caches
// compiled patterns, emptying the table at 512.
const char* const prelude = R"js(
function dnsResolve(host) {
  var r = __jorv_dnsResolve(String(host));
  return r === "" ? null : r;
}
function dnsResolveEx(host) { return __jorv_dnsResolveEx(String(host)); }
function myIpAddressEx() { return myIpAddress(); }
function alert(msg) { __jorv_log(String(msg)); }
function isPlainHostName(host) { return String(host).indexOf(".") < 0; }
function dnsDomainIs(host, domain) {
  var h = String(host).toLowerCase(), d = String(domain).toLowerCase();
  return h.length >= d.length && h.substring(h.length - d.length) === d;
}
function localHostOrDomainIs(host, hostdom) {
  var h = String(host).toLowerCase(), d = String(hostdom).toLowerCase();
  return h === d || d.indexOf(h + ".") === 0;
}
function isResolvable(host) { return dnsResolve(host) !== null; }
function isResolvableEx(host) { return dnsResolveEx(host) !== ""; }
function dnsDomainLevels(host) { return String(host).split(".").length - 1; }
function __jorv_ipv4(s) {
  var m = /^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})$/.exec(String(s));
  if (!m) return false;
  for (var i = 1; i <= 4; i++) {
    if (parseInt(m[i], 10) > 255) return false;
  }
  return true;
}
function convert_addr(ipchars) {
  var p = String(ipchars).split(".");
  return (((Number(p[0]) & 0xff) << 24) | ((Number(p[1]) & 0xff) << 16) |
          ((Number(p[2]) & 0xff) << 8) | (Number(p[3]) & 0xff)) >>> 0;
}
function isInNet(ipaddr, pattern, mask) {
  var a = String(ipaddr);
  if (!__jorv_ipv4(a)) {
    a = dnsResolve(a);
    if (a === null || !__jorv_ipv4(a)) return false;
  }
  if (!__jorv_ipv4(pattern) || !__jorv_ipv4(mask)) return false;
  var m = convert_addr(mask);
  return ((convert_addr(a) & m) >>> 0) === ((convert_addr(pattern) & m) >>> 0);
}
function isInNetEx(ipaddr, prefix) {
  var s = String(prefix), slash = s.indexOf("/"), addr = s, bits = 32;
  if (slash >= 0) {
    addr = s.substring(0, slash);
    bits = parseInt(s.substring(slash + 1), 10);
  }
  if (!__jorv_ipv4(addr) || isNaN(bits) || bits < 0 || bits > 32) return false;
  var m = bits === 0 ? 0 : (0xffffffff << (32 - bits)) >>> 0;
  var mask = [(m >>> 24) & 255, (m >>> 16) & 255, (m >>> 8) & 255, m & 255].join(".");
  return isInNet(ipaddr, addr, mask);
}
var __jorv_patterns = Object.create(null), __jorv_pattern_count = 0;
function shExpMatch(str, shexp) {
  var s = String(shexp), re = __jorv_patterns[s];
  if (re === undefined) {
    var src = "";
    for (var i = 0; i < s.length; i++) {
      var c = s.charAt(i);
      if (c === "*") src += "[\\s\\S]*";
      else if (c === "?") src += "[\\s\\S]";
      else if (".+^${}()|[]\\/".indexOf(c) >= 0) src += "\\" + c;
      else src += c;
    }
    re = new RegExp("^" + src + "$");
    // Patterns are compiled once; a script that makes endless new ones only refills a small table.
    if (__jorv_pattern_count >= 512) {
      __jorv_patterns = Object.create(null);
      __jorv_pattern_count = 0;
    }
    __jorv_patterns[s] = re;
    __jorv_pattern_count++;
  }
  return re.test(String(str));
}
var __jorv_days = {SUN: 0, MON: 1, TUE: 2, WED: 3, THU: 4, FRI: 5, SAT: 6};
var __jorv_months = {JAN: 0, FEB: 1, MAR: 2, APR: 3, MAY: 4, JUN: 5, JUL: 6, AUG: 7, SEP: 8, OCT: 9, NOV: 10, DEC: 11};
function __jorv_args(a) {
  var args = Array.prototype.slice.call(a), utc = false;
  if (args.length > 0 && String(args[args.length - 1]).toUpperCase() === "GMT") {
    args.pop();
    utc = true;
  }
  return {args: args, utc: utc};
}
function __jorv_inRange(lo, x, hi) {
  return lo <= hi ? (x >= lo && x <= hi) : (x >= lo || x <= hi);
}
function __jorv_lookup(table, name) {
  var key = String(name).toUpperCase();
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : -1;
}
function weekdayRange() {
  var p = __jorv_args(arguments), a = p.args;
  if (a.length < 1 || a.length > 2) return false;
  var lo = __jorv_lookup(__jorv_days, a[0]);
  var hi = a.length > 1 ? __jorv_lookup(__jorv_days, a[1]) : lo;
  if (lo < 0 || hi < 0) return false;
  var now = new Date();
  return __jorv_inRange(lo, p.utc ? now.getUTCDay() : now.getDay(), hi);
}
function dateRange() {
  var p = __jorv_args(arguments), a = p.args, kinds = [], vals = [], i;
  for (i = 0; i < a.length; i++) {
    var month = __jorv_lookup(__jorv_months, a[i]);
    if (month >= 0) {
      kinds.push("m");
      vals.push(month);
      continue;
    }
    var n = parseInt(a[i], 10);
    if (isNaN(n)) return false;
    kinds.push(n < 32 ? "d" : "y");
    vals.push(n);
  }
  var now = new Date();
  var cur = p.utc ? {d: now.getUTCDate(), m: now.getUTCMonth(), y: now.getUTCFullYear()}
                  : {d: now.getDate(), m: now.getMonth(), y: now.getFullYear()};
  if (a.length === 1) return cur[kinds[0]] === vals[0];
  if (a.length !== 2 && a.length !== 4 && a.length !== 6) return false;
  var half = a.length / 2, lo = {d: 0, m: 0, y: 0}, hi = {d: 0, m: 0, y: 0}, at = {d: 0, m: 0, y: 0};
  for (i = 0; i < half; i++) {
    if (kinds[i] !== kinds[i + half]) return false;
    lo[kinds[i]] = vals[i];
    hi[kinds[i]] = vals[i + half];
    at[kinds[i]] = cur[kinds[i]];
  }
  var num = function (o) { return o.y * 10000 + o.m * 100 + o.d; };
  return __jorv_inRange(num(lo), num(at), num(hi));
}
function timeRange() {
  var p = __jorv_args(arguments), a = p.args, n = [];
  for (var i = 0; i < a.length; i++) {
    var v = parseInt(a[i], 10);
    if (isNaN(v)) return false;
    n.push(v);
  }
  var now = new Date();
  var h = p.utc ? now.getUTCHours() : now.getHours();
  var t = h * 3600 + (p.utc ? now.getUTCMinutes() : now.getMinutes()) * 60 +
          (p.utc ? now.getUTCSeconds() : now.getSeconds());
  switch (n.length) {
    case 1: return h === n[0];
    case 2: return __jorv_inRange(n[0] * 3600, t, n[1] * 3600 + 3599);
    case 4: return __jorv_inRange(n[0] * 3600 + n[1] * 60, t, n[2] * 3600 + n[3] * 60 + 59);
    case 6: return __jorv_inRange(n[0] * 3600 + n[1] * 60 + n[2], t, n[3] * 3600 + n[4] * 60 + n[5]);
    default: return false;
  }
}
function __jorv_find(url, host) {
  var r = typeof FindProxyForURLEx === "function" ? FindProxyForURLEx(url, host) : FindProxyForURL(url, host);
  return r === null || r === undefined ? "" : String(r);
}
)js";

}  // namespace jorv::core::pac::detail
