// Setup page: sends the form to "config" (which writes cv_serv.conf), then asks the server to start with it.
var cvSetup = {
    post: function (path, body, done) {
        var r = new XMLHttpRequest();
        r.open('POST', path, true);
        r.setRequestHeader('Content-Type', 'application/x-www-form-urlencoded');
        r.onload = function () { done(r.status); };
        r.onerror = function () { done(0); };
        r.send(body);
    },
    fields: function () {
        var form = document.getElementById('setupForm'), parts = [];
        for (var i = 0; i < form.elements.length; i++) {
            var e = form.elements[i];
            if (e.name && e.value !== '')
                parts.push(encodeURIComponent(e.name) + '=' + encodeURIComponent(e.value));
        }
        return parts.join('&');
    },
    say: function (text) { document.getElementById('status').innerHTML = text; },
    save: function () {
        cvSetup.post('config', cvSetup.fields(), function (status) {
            if (status !== 200) { cvSetup.say('<b class="e">The settings could not be saved.</b>'); return; }
            cvSetup.post('runserver', 'run', function () {
                cvSetup.say('<b class="d">Settings saved. The server is starting with them.</b>');
            });
        });
        return false;
    },
    exit: function () {
        cvSetup.post('exit', 'exit', function () { cvSetup.say('<b>Server Stopped</b>'); });
    }
};
