// Runs in the window's private script world, main frame only, on every
// document. On the window's own page for an unreachable server (our markup at
// its own address), the button asks the program to try the failed page again;
// on any other page it does nothing.
(function () {
    if (location.href !== 'about:blank') return;
    if (document.documentElement.getAttribute('data-torvane-page') !== 'unreachable') return;
    var button = document.getElementById('try-again');
    if (!button) return;
    button.addEventListener('click', function () {
        window.webkit.messageHandlers.torvaneUnreachable.postMessage('retry');
    });
})();
