// Configuration builder: turns the form into option lines and has the server hand them back as a download.
var cvBuilder = {
    text: function () {
        var form = document.getElementById('builderForm'), lines = [];
        for (var i = 0; i < form.elements.length; i++) {
            var e = form.elements[i];
            if (e.name && e.value !== '')
                lines.push(e.name + '=' + e.value);
        }
        return lines.join('\n') + '\n';
    },
    download: function () {
        var query = 'fn=' + encodeURIComponent(document.getElementById('fileName').value) +
                    '&body=' + encodeURIComponent(cvBuilder.text());
        window.location = 'configs?query=' + encodeURIComponent(query);
        return false;
    },
    exit: function () {
        var r = new XMLHttpRequest();
        r.open('POST', 'exit', true);
        r.send('exit');
    }
};
