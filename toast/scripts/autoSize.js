// Reports the body's height on the bridge as "resize" whenever it changes by 2
// or more. The program appends the channel's name as the call's argument.
(function (channel) {
    var last = 0;
    function report() {
        if (!document.body) { return; }
        var height = Math.ceil(document.body.scrollHeight);
        if (!height || Math.abs(height - last) < 2) { return; }
        last = height;
        try {
            window.webkit.messageHandlers[channel].postMessage({v: 1, action: "resize", payload: {height: height}});
        } catch (e) {}
    }
    if (typeof ResizeObserver !== "undefined" && document.body) {
        new ResizeObserver(report).observe(document.body);
    }
    window.addEventListener("load", report);
    report();
})
