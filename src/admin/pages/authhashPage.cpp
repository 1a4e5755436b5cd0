/*
 * Builds the authhash page as one HTTP answer and queues the directory request that an update or
 * removal page waits for. build() joins a fixed head, a body chosen by action and a script whose
 * leading variables carry the stream id, action number and request ids to the browser. The script
 * then fills the choice lists, enables the submit button once its checks pass and sends the form
 * to admin.cgi. Except for a manual edit, it also polls until the answer is neither empty nor 666.
 * startAction() and build() need the same tempId, because an update or removal page first polls
 * for that id.
 */
#include "admin/pages/authhashPage.h"

#include <map>
#include <random>
#include <set>

#include "admin/pages/pageFrame.h"
#include "config/config.h"
#include "config/versionInfo.h"
#include "stream/directoryLink.h"
#include "util/gzip.h"

namespace authhashPage {

namespace {

// Action numbers handed to runAuthHashAction beside the path: startAction() pairs 4 with
// /checkauthhash and 6 with /removeauthhash, so a number and its path must change together.
constexpr int kDetails = 4;
constexpr int kRemove = 6;

// Counts bytes, and returns text no longer than n whole, the empty string included, so callers
// need no length check of their own.
std::string firstChars(const std::string &text, std::size_t n) { return text.substr(0, n); }

// Adds the surrounding double quotes itself, so callers place the result directly after an equals
// sign in the script and must not quote it again.
std::string jsString(const std::string &text) { return "\"" + adminPage::scriptString(text) + "\""; }

// Leaves the body element open: body() supplies the content that follows and build() writes the
// closing tags. Only the version string varies between calls.
std::string pageHead() {
    return "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
           "\"http://www.w3.org/TR/html4/loose.dtd\">\n<html><head><meta http-equiv=\"Content-Type\" "
           "content=\"text/html;charset=utf-8\"><title>Corvalune Authhash Management</title>"
           "<link href=\"index.css\" rel=\"stylesheet\" type=\"text/css\"></head><body>"
           "<table class=\"t\" cellspacing=\"0\" cellpadding=\"5\" border=\"0\" width=\"100%\"><tr>"
           "<td class=\"logo\" nowrap>&nbsp;Corvalune Authhash Management</td><td class=\"ltv\" align=\"right\">" +
           adminPage::outsideLink(adminPage::productSite, "Corvalune Server v" + getVersionString() + "/armv6(rpi)") +
           "</td></tr></table><table class=\"ltv\" cellspacing=\"0\" cellpadding=\"5\" border=\"0\" width=\"100%\">"
           "<tr><td align=\"left\">" +
           adminPage::outsideLink(adminPage::helpForum, "Help") + "&nbsp;&nbsp;|&nbsp;&nbsp;" +
           adminPage::outsideLink(adminPage::documentation, "Documentation") + "&nbsp;&nbsp;&raquo;&nbsp;&nbsp;" +
           adminPage::outsideLink(std::string(adminPage::documentation) + "Authhash_Management",
                                  "Authhash Management") +
           "</td><td align=\"right\"><a href=\"admin.cgi\">Server Summary</a>&nbsp;&nbsp;|&nbsp;&nbsp;"
           "<a href=\"index.html\">Server Logout&nbsp;</a></td></tr></table><br>";
}

// Yields a table cell, not a whole table, so it is valid only inside the row that formOpen()
// leaves open. The text goes in as raw HTML, which lets the constants below use line-break tags;
// anything variable would have to be escaped first.
std::string infoBox(const std::string &text) {
    return "<td valign=\"top\" width=\"30%\"><table class=\"ltv\" cellpadding=\"5\" cellspacing=\"0\" "
           "border=\"0\"><tr><td class=\"tnl\">Information</td></tr><tr><td>" +
           text + "</td></tr></table></td>";
}

// Shown for create, update and removal alike; only the manual page uses the other text.
const char kCreateInfo[] =
    "Creating an authhash locks it to the IP address of the machine that registers it. Other machines of the same "
    "station can still use it.<br><br>If your IP address has changed since the authhash was created, contact "
    "support to have it released.";

const char kManualInfo[] =
    "Editing the authhash by hand is only needed to clone an authhash from another system, or to remove one that is "
    "known to be invalid.";

// Label and control are both inserted as raw HTML, so values must already be escaped by the helper
// that built the control. The script hides these rows by walking the rows of the details table, so
// a control placed outside a row would stay visible while a request runs.
std::string row(const std::string &label, const std::string &control) {
    return "<tr id=\"hide\"><td nowrap>" + label + "</td><td>" + control + "</td></tr>";
}

// The placeholder text matters: the script's chosen() treats "Loading..." as no choice, which
// keeps a list that has not arrived from passing validation. Changing the wording here means
// changing it there too. A list created hidden stays so until the script clears its display style,
// as showStates() does for us_states when the country is "US".
std::string select(const std::string &name, bool hidden = false) {
    return "<select id=\"" + name + "\" name=\"" + name + "\"" + (hidden ? " style=\"display:none\"" : "") +
           "><option>Loading...</option></select>";
}

// The id lets the script find the field and the name gets it into the posted body, so both are set
// to the same word. Only the value is escaped; the name must be a plain literal.
std::string hidden(const std::string &name, const std::string &value) {
    return "<input type=\"hidden\" id=\"" + name + "\" name=\"" + name + "\" value=\"" + adminPage::html(value) + "\">";
}

// maxlength restricts what a user types, not a value that is already present, so callers cut the
// value to the same limit before passing it in.
std::string text(const std::string &name, int limit, const std::string &value) {
    return "<input type=\"text\" id=\"" + name + "\" name=\"" + name + "\" maxlength=\"" + std::to_string(limit) +
           "\" size=\"40\" value=\"" + adminPage::html(value) + "\">";
}

// Makes the editable fields for the create page. An update page starts without them and receives
// its rows later from the polled answer. The hidden genre, langid, countryiso and stateiso fields
// start empty and are filled by submitForm() from the visible lists just before the body is
// assembled, so removing one would break that step.
std::string detailsRows(const streamData::streamInfo &snapshot) {
    // Name and website come from the running stream, while description, tags and city start blank.
    // The country list is preselected from the browser language when countryiso is empty: "en-GB"
    // splits into "en" and "GB", and "GB" is looked up. The checkbox needs its click handler
    // because formBody() reads the value rather than the checked state, and sends the field only
    // when that value is "1". The submit button starts disabled; validate() first considers
    // enabling it when at least three lists have loaded.
    return row("Station Name", text("stationname", 100, firstChars(snapshot.m_streamName, 100))) +
           row("Description", "<textarea id=\"description\" name=\"description\" rows=\"4\" cols=\"40\" "
                              "maxlength=\"150\"></textarea>") +
           row("Tags", text("keywords", 120, "")) +
           row("Website", text("website", 128, firstChars(snapshot.m_streamURL, 128))) +
           row("Genre", hidden("genre", "") + select("primarygenre") + select("subgenre")) +
           row("Language", hidden("langid", "") + select("lang")) +
           row("Country",
               hidden("countryiso", "") + select("ctry") + hidden("stateiso", "") + select("us_states", true)) +
           row("City (Optional)", text("city", 128, "")) +
           row("Make Primary<br>Server Private",
               "<input type=\"checkbox\" id=\"private\" name=\"private\" value=\"0\" "
               "onclick=\"changeCheckBoxValue()\"> <input type=\"button\" value=\"?\" onclick=\"showHelp()\">") +
           "<tr id=\"hide\"><td colspan=\"2\"><input type=\"submit\" id=\"submitbutton\" value=\"Create Authhash\" "
           "disabled> <input type=\"button\" value=\"Cancel\" onclick=\"location.href='admin.cgi?sid=0'\"></td></tr>";
}

// Opens a form, a table and a row that kFormClose ends in reverse order, so the two must be used
// as a pair. submitForm() returns false on each of its paths, including the manual one, so the
// browser does not navigate and the script sends the request itself. The id "processing" is how
// formBody() finds the fields.
std::string formOpen() {
    return "<form id=\"processing\" method=\"GET\" autocomplete=\"off\" onsubmit=\"return submitForm();\">"
           "<table cellpadding=\"5\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr>";
}

const char kFormClose[] = "</tr></table></form>";

// Holds the two elements the script writes to: progress and results go into "status", and
// "details" is the table whose rows are hidden on submit. Content must be table rows or empty. An
// update page passes it empty, and the script fills it from an answer with code 668 after dropping
// the first five characters.
std::string statusCell(const std::string &content) {
    return "<td valign=\"top\"><div id=\"status\"></div><table id=\"details\" class=\"ltv\" cellpadding=\"5\" "
           "cellspacing=\"0\" border=\"0\">" +
           content + "</table></td>";
}

// Offers the keys already configured on this server as a shortcut, then the key field itself. The
// chooser has an id but no name, so formBody() skips it and only the authhash field is sent.
std::string manualRows(const streamData::streamInfo &snapshot) {
    // A set, because several streams may share one key: two streams with the same key give one
    // option. It also puts the options in sorted order.
    std::set<std::string> keys;
    for (const auto &kv : gConfig.getStreamConfigs(false))
        if (!kv.second.m_authHash.empty())
            keys.insert(kv.second.m_authHash);
    std::string rows;
    // With no configured key the chooser row is left out. useExisting() is reached only from that
    // row, so the script does not miss the element.
    if (!keys.empty()) {
        // The value "select" marks the placeholder: useExisting() copies any other value into the
        // key field but leaves the field alone for this one.
        std::string options = "<option value=\"select\">Select an existing authhash to use if required...</option>";
        for (const std::string &k : keys)
            options += "<option value=\"" + adminPage::html(k) + "\">" + adminPage::html(k) + "</option>";
        rows += row("Existing Authhash", "<select id=\"existing\" onchange=\"useExisting()\">" + options + "</select>");
    }
    // The limit of 20 matches manualValid(), which accepts either an empty field or exactly 20
    // letters and digits. A 19-character entry keeps the button disabled.
    rows += row("Stream Authhash", text("authhash", 20, firstChars(snapshot.m_authHash, 20)));
    // Save starts disabled because the field still holds the current key; manualValid() refuses a
    // value equal to initialKey, so something must change first.
    rows += "<tr id=\"hide\"><td colspan=\"2\"><input type=\"submit\" id=\"submitbutton\" value=\"Save Authhash\" "
            "disabled> <input type=\"button\" value=\"Cancel\" onclick=\"location.href='admin.cgi?sid=0'\"></td></tr>";
    return rows;
}

// The page's behaviour. Choice lists from the directory are HTML fragments fetched over plain HTTP: they are
// parsed with DOMParser and only their option values and texts are used, so the directory cannot run script here.
const char kScript[] = R"JS(
function $(id) { return document.getElementById(id); }
var lists = 0, polling = null, dots = 0;
function request(method, url, body, done) {
  var x = new XMLHttpRequest();
  x.onreadystatechange = function() { if (x.readyState == 4) done(x.status, x.responseText); };
  x.onerror = function() {};
  x.open(method, url, true);
  if (body != null) x.setRequestHeader("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
  x.send(body);
}
function showStatus(html) { $("status").innerHTML = html; }
function returnLink(refresh) {
  return "<br><br><a href=\"admin.cgi?sid=0" + (refresh ? "&refresh=1" : "") +
    "\">Click here to return to the Server Summary.</a>";
}
function codeOf(text) { var c = parseInt(text, 10); return isNaN(c) ? 0 : c; }
function failure(status, text) {
  if (status == 0) return "Error: no response. Check that the server is running and that the network works.";
  return "Error Code: " + codeOf(text) + "." + text.substring(5);
}
function listFailed() {
  var a = document.createElement("a");
  a.href = "http://" + ypHost + "/"; a.textContent = ypHost; a.rel = "noreferrer";
  var p = document.createElement("div");
  p.appendChild(document.createTextNode("The dropdown details could not be retrieved from "));
  p.appendChild(a);
  // Browsers whose requests lack withCredentials cannot ask another host at all.
  p.appendChild(document.createTextNode("withCredentials" in new XMLHttpRequest()
    ? ". Check that this browser can reach it, or change the 'ypaddr' option."
    : ". This browser does not support cross-origin requests: a browser that supports them is needed."));
  $("status").innerHTML = ""; $("status").appendChild(p);
  var ids = ["primarygenre", "subgenre", "lang", "ctry", "us_states"];
  for (var i = 0; i < ids.length; ++i) if ($(ids[i])) setOptions($(ids[i]), [["", "Loading Failed"]]);
}
function setOptions(target, pairs) {
  while (target.options.length) target.remove(0);
  for (var i = 0; i < pairs.length; ++i) {
    var o = document.createElement("option"); o.value = pairs[i][0]; o.textContent = pairs[i][1];
    target.appendChild(o);
  }
}
function optionsOf(fragment) {
  var doc = new DOMParser().parseFromString(fragment, "text/html");
  var found = doc.getElementsByTagName("option"), pairs = [];
  for (var i = 0; i < found.length; ++i)
    pairs.push([found[i].hasAttribute("value") ? found[i].getAttribute("value") : found[i].textContent,
                found[i].textContent]);
  return pairs;
}
function choose(target, value) {
  if (!target || value == null) return false;
  var v = String(value).toLowerCase();
  for (var i = 0; i < target.options.length; ++i)
    if (target.options[i].value.toLowerCase() == v || target.options[i].text.toLowerCase() == v) {
      target.selectedIndex = i; return true;
    }
  return false;
}
function loadList(name, id, after) {
  request("GET", yp + name, null, function(status, text) {
    if (status != 200) { listFailed(); return; }
    setOptions($(id), optionsOf(text));
    if (after) after();
    ++lists; validate();
  });
}
function capitalised(text) {
  return text.toLowerCase().replace(/(^|[\s\-\/])(\w)/g, function(m, a, b) { return a + b.toUpperCase(); });
}
function selectGenre(genre) {
  if (!genre) return;
  var asked = capitalised(genre);
  request("GET", yp + "genrelookup?raw=1&genre=" + encodeURIComponent(asked), null, function(s, t) {
    var g = s == 200 ? t.split("\n")[0].trim() : "";
    if (!g) { var parts = asked.split(/[ ,]+/); g = parts.length > 2 ? parts[0] : asked; }
    request("GET", yp + "authutil_parentgenre?genre=" + encodeURIComponent(g), null, function(s2, parent) {
      var p = s2 == 200 ? parent.split("\n")[0].trim() : g;
      choose($("primarygenre"), p);
      loadSecondary(g);
    });
  });
}
function loadSecondary(want) {
  var primary = $("primarygenre").value;
  if (!primary || primary == "Select") return;
  request("GET", yp + "authutil_secondarygenre?primarygenre=" + encodeURIComponent(primary), null,
    function(s, t) { if (s == 200) { setOptions($("subgenre"), optionsOf(t)); choose($("subgenre"), want); } validate(); });
}
function showStates() { $("us_states").style.display = $("ctry").value == "US" ? "" : "none"; }
function startLists(genre) {
  loadList("authutil_primarygenre", "primarygenre", function() { selectGenre(genre); });
  loadList("authutil_country", "ctry", function() {
    var c = $("countryiso").value;
    if (!c) { var l = (navigator.language || "").split("-"); c = l.length > 1 ? l[1] : ""; }
    choose($("ctry"), c); showStates();
  });
  loadList("authutil_states", "us_states", function() { choose($("us_states"), $("stateiso").value); });
  loadList("authutil_languages", "lang", function() {
    if (!choose($("lang"), $("langid").value)) choose($("lang"), "EN");
  });
  $("primarygenre").onchange = function() { loadSecondary(""); validate(); };
  $("ctry").onchange = function() { showStates(); validate(); };
  var watch = ["stationname", "website", "lang", "subgenre", "us_states"];
  for (var i = 0; i < watch.length; ++i) {
    $(watch[i]).onchange = function() { validate(); };
    $(watch[i]).onkeyup = function() { validate(); };
  }
}
var reservedNames = ["127.0.0.1", "admin", "auto dj", "auto jedi", "auto pj", "auto-dj", "autodj", "autopj",
  "demo", "dj", "internet radio", "live", "local server", "localhost", "localserver", "music", "my radio",
  "my server", "my station name", "my test server", "n/a", "pj", "playlist", "radio", "radio station", "test",
  "test server", "unnamed server", "virtual dj", "virtualdj", "web rdio", "web radio", "song", "teste",
  "default stream", "stream name", "radio stream", "whmsonic autodj", "autopilot", "this is my server name",
  "unspecified name"];
function nameValid(name) {
  var n = name.trim();
  if (!n.length || n.indexOf("http://") >= 0) return false;
  if (!/[A-Za-z0-9\u0080-\u009f\u00c0-\u00ff]/.test(n)) return false;
  return reservedNames.indexOf(n.toLowerCase()) < 0;
}
function websiteValid(site) {
  return site == "" || /^(http:\/\/|www.)[A-Za-z0-9\-@:%_+.~#?&\/=]+$/.test(site);
}
function chosen(id) { var v = $(id).value; return v && v != "Select" && v != "Loading..." && v != "Loading Failed"; }
function mark(id, ok) { $(id).style.border = ok ? "" : "1px solid red"; return ok; }
function validate() {
  if (lists < 3 || !$("stationname")) return;
  var ok = mark("stationname", nameValid($("stationname").value));
  ok = mark("website", websiteValid($("website").value)) && ok;
  ok = mark("primarygenre", chosen("primarygenre")) && ok;
  ok = mark("ctry", chosen("ctry")) && ok;
  ok = mark("lang", chosen("lang")) && ok;
  $("submitbutton").disabled = !ok;
}
function changeCheckBoxValue() { $("private").value = $("private").checked ? "1" : "0"; }
function showHelp() {
  alert("A private server is listed in the directory but is not shown in its public listings.");
}
function formBody() {
  var parts = [], fields = $("processing").elements;
  for (var i = 0; i < fields.length; ++i) {
    var f = fields[i];
    if (!f.name || f.type == "submit" || f.type == "button") continue;
    if (f.name == "private" && f.value != "1") continue;
    parts.push(f.name + "=" + encodeURIComponent(f.value));
  }
  return parts.join("&");
}
function hideRows() {
  var rows = $("details").rows;
  for (var i = 0; i < rows.length; ++i) rows[i].style.display = "none";
}
function processing() {
  dots = (dots + 1) % 4;
  showStatus("<b>Processing" + "...".substring(0, dots) + "</b><br>This may take a while.");
}
function poll(id, every, onAnswer) {
  var timer = setInterval(processing, 250);
  var ask = function() {
    request("GET", "admin.cgi?sid=" + sid + "&mode=processing&tempid=" + id, null, function(s, t) {
      if (s == 200 && (t == "" || codeOf(t) == 666)) { setTimeout(ask, every); return; }
      clearInterval(timer);
      onAnswer(s, t);
    });
  };
  setTimeout(ask, 500);
}
function submitForm() {
  if (mode == 3) return submitManual();
  var g = chosen("subgenre") ? $("subgenre").value : $("primarygenre").value;
  $("genre").value = g;
  $("countryiso").value = $("ctry").value;
  $("stateiso").value = $("ctry").value == "US" ? $("us_states").value : "";
  $("langid").value = $("lang").value;
  var body = formBody();
  hideRows();
  processing();
  var id = mode == 1 ? updateId : tempId;
  request("POST", "admin.cgi?sid=" + sid + "&mode=" + (mode == 1 ? "updateauthhash" : "createauthhash") +
    "&tempid=" + id, body, function(s, t) {
      if (s != 200) { showStatus(failure(s, t) + returnLink(false)); return; }
      poll(id, 250, function(s2, t2) {
        if (s2 == 200 && codeOf(t2) == 200) {
          showStatus(mode == 1 ? "Authhash was updated.<br>Streams using the authhash may have had their source " +
            "kicked so the changes apply." + returnLink(true) : "Authhash was created and saved to the " +
            "configuration file. You may need to wait up to 10 minutes for the authhash to be seen on all YP " +
            "servers." + returnLink(false));
        } else {
          showStatus(failure(s2, t2) + returnLink(false));
        }
      });
    });
  return false;
}
function manualValid() {
  var k = $("authhash").value.trim();
  return (k == "" || /^[A-Za-z0-9]{20}$/.test(k)) && k != initialKey;
}
function useExisting() {
  var v = $("existing").value;
  if (v != "select") $("authhash").value = v;
  $("submitbutton").disabled = !manualValid();
}
function submitManual() {
  var query = formBody();
  hideRows();
  processing();
  request("GET", "admin.cgi?sid=" + sid + "&mode=manualauthhash&tempid=" + tempId + "&" + query, null,
    function(s, t) {
      if (s == 200 && (t == "" || codeOf(t) == 200))
        showStatus("Authhash was changed and saved to the configuration file.<br>The stream will update as " +
          "applicable to the changes made." + returnLink(false));
      else
        showStatus(failure(s, t) + returnLink(false));
    });
  return false;
}
function start() {
  if (mode == 0) { startLists(streamGenre); return; }
  if (mode == 3) {
    $("authhash").onkeyup = $("authhash").onchange = function() { $("submitbutton").disabled = !manualValid(); };
    return;
  }
  var timer = setInterval(processing, 250);
  var ask = function() {
    request("GET", "admin.cgi?sid=" + sid + "&mode=processing&tempid=" + tempId, null, function(s, t) {
      if (s == 200 && (t == "" || codeOf(t) == 666)) { setTimeout(ask, mode == 2 ? 500 : 250); return; }
      clearInterval(timer);
      if (mode == 1 && s == 200 && codeOf(t) == 668) {
        showStatus("");
        $("details").innerHTML = t.substring(5);
        startLists($("genre").value);
        return;
      }
      if (mode == 2 && s == 200 && codeOf(t) == 200) { showStatus("Authhash was removed." + returnLink(false)); return; }
      showStatus(failure(s, t) + returnLink(false));
    });
  };
  setTimeout(ask, 250);
}
start();
)JS";

// Emits the page's variables followed by the constant script. The order is required: kScript ends
// by calling start(), which reads mode at once, so the variables must be assigned before it. The
// stream values pass through jsString() because they land inside script string literals.
std::string script(uint32_t sid, action what, const streamData::streamInfo &snapshot, const std::string &tempId,
                   const std::string &updateId) {
    // One host and port pair serves for both the list requests and the link shown when a list
    // cannot be loaded.
    const std::string host = adminPage::directoryHost() + ":" + std::to_string(gConfig.ypport());
    // The action is sent as its enum number, and the script compares against those numbers: 0
    // loads the lists, 1 and 2 start polling, 3 watches the key field. Renumbering the enum would
    // therefore change what the page does. initialKey is cut to 20 like the field in manualRows(),
    // so an untouched field compares equal to it.
    return "<script type=\"text/javascript\">\nvar sid = " + std::to_string(sid) +
           ", mode = " + std::to_string(static_cast<int>(what)) + ", tempId = " + jsString(tempId) +
           ", updateId = " + jsString(updateId) + ";\nvar ypHost = " + jsString(host) +
           ", yp = \"http://\" + ypHost + \"/\";\n" + "var streamGenre = " + jsString(snapshot.m_streamGenre) +
           ", initialKey = " + jsString(firstChars(snapshot.m_authHash, 20)) + ";\n" + kScript + "</script>";
}

// Picks the form content for the action. Each case yields a complete form, because the script
// looks up "status" and "details" whichever action it runs.
std::string body(action what, const streamData::streamInfo &snapshot) {
    switch (what) {
    case action::create:
        return formOpen() + infoBox(kCreateInfo) + statusCell(detailsRows(snapshot)) + kFormClose;
    // Neither page has fields at first. Both show progress while the queued action runs; an update
    // then receives its rows from the answer, and a removal shows only its result.
    case action::update:
    case action::remove:
        return formOpen() + infoBox(kCreateInfo) + statusCell("") + kFormClose;
    case action::manual:
        return formOpen() + infoBox(kManualInfo) + statusCell(manualRows(snapshot)) + kFormClose;
    }
    // Reached only for a value outside the four enumerators; the page then has a head and script
    // but no form.
    return std::string();
}

} // namespace

// Built as text so that leading zeros survive: draws of 0, 0, 4, 8, 1, 5, 1, 6 give "00481516",
// which is always eight characters long.
std::string temporaryId() {
    // Each thread has its own generator, seeded once on its first call, so concurrent callers
    // share no state and need no lock.
    static thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> digit(0, 9);
    std::string id;
    for (int i = 0; i < 8; ++i)
        id += static_cast<char>('0' + digit(generator));
    return id;
}

// Call this with the tempId that build() will receive; with a different one the page would poll
// for an id that no action was queued under. The key is the authhash to be checked or removed.
void startAction(action what, const std::string &key, const std::string &tempId) {
    // Create and manual pages queue nothing here, since their requests are sent by the script once
    // the user submits the form.
    if (what != action::update && what != action::remove)
        return;
    directoryLink &directory = directoryLink::current();
    // Both actions send the same three fields; only the action number and the path differ.
    const std::map<std::string, std::string> fields = {
        {"osva", "1"}, {"k", directory.developerKey()}, {"authhash", key}};
    // The final else can only mean removal, because the test at the top has already returned for
    // the other actions. A new action must be added to both places.
    if (what == action::update)
        directory.runAuthHashAction(tempId, kDetails, "/checkauthhash", fields);
    else
        directory.runAuthHashAction(tempId, kRemove, "/removeauthhash", fields);
}

// An update page uses two ids so that the answer to the first key check and the answer to the
// later form post stay apart: the script polls tempId on load and updateId after submitting.
std::string build(uint32_t sid, action what, const streamData::streamInfo &snapshot, const std::string &tempId,
                  const std::string &updateId, bool acceptsGzip) {
    // The script comes after the form markup because start() looks up elements such as
    // "primarygenre" and "authhash" as soon as it runs; placed ahead of them it would find
    // nothing.
    std::string page =
        pageHead() + body(what, snapshot) + "</body></html>" + script(sid, what, snapshot, tempId, updateId);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\nCache-Control:no-cache\r\n";
    // The client's support is tested first, so the page is not compressed for one that cannot read
    // it. The encoding header is added only when compression reports success; otherwise the answer
    // goes out without it.
    if (acceptsGzip && gzipCompress(page))
        head += "Content-Encoding:gzip\r\n";
    // The length is taken after the compression step, so it counts the bytes actually sent and not
    // the size of the original HTML.
    return head + "Content-Length:" + std::to_string(page.size()) + "\r\n\r\n" + page;
}

} // namespace authhashPage
