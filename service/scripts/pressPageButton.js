// Presses the first enabled button whose trimmed label passes the test, trying
// every 500 ms for up to 30 s while the page builds its buttons. The program
// appends the test as the call's argument: (function (label) { ... }).
(function (isTarget) {
    var attempts = 0;
    var limit = 60;
    function attempt() {
        var buttons = document.querySelectorAll('button');
        for (var i = 0; i < buttons.length; i++) {
            var button = buttons[i];
            var label = (button.textContent || '').trim();
            if (isTarget(label) && !button.disabled) {
                button.click();
                return;
            }
        }
        attempts += 1;
        if (attempts < limit) {
            setTimeout(attempt, 500);
        }
    }
    attempt();
})
