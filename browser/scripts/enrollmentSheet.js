(function () {
    var torvaneHost = __TORVANE_HOST__;
    if (location.hostname.toLowerCase() !== torvaneHost || !/\/enroll\/?$/.test(location.pathname)) return;
    var style = document.createElement('style');
    // The page's style policy admits inline styles only with its nonce; the
    // attribute is hidden once loaded but the property keeps it.
    var carrier = document.querySelector('style[nonce], script[nonce]');
    var nonce = carrier ? carrier.nonce : '';
    if (nonce) style.nonce = nonce;
    style.textContent = __TORVANE_STYLE__;
    document.head.appendChild(style);
    var content = document.getElementById('main-content');
    if (!content) return;
    new ResizeObserver(function () {
        window.webkit.messageHandlers.enrollmentContentHeight.postMessage(
            Math.ceil(content.getBoundingClientRect().bottom + window.scrollY));
    }).observe(content);
})();
