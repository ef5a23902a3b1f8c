// A stand-in of the card provider's Payment Widget for a stand in test
// mode, served by zelvo-server beside the API so the card tab works with no
// network and no real card. The interface is the widget's own:
// SumUpCard.mount({id, checkoutId, onResponse(type, body)}) renders a card
// form into the element with that id and reports "invalid" for a form that
// is not filled in, "sent" when it is submitted, "auth-screen" for the
// bank's confirmation and "success" at the end; "error" when mounted
// without a checkout. It takes no payment itself: the stand in test mode
// pays its orders on its own.
(function () {
  'use strict';

  function el(tag, attrs, text) {
    var e = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) { e.setAttribute(k, attrs[k]); });
    if (text) e.textContent = text;
    return e;
  }

  function mount(options) {
    options = options || {};
    var respond = typeof options.onResponse === 'function' ? options.onResponse : function () {};
    var root = document.getElementById(options.id || 'sumup-card');
    if (!root) throw new Error('SumUpCard: no element with id ' + options.id);
    root.textContent = '';
    if (!options.checkoutId) {
      root.appendChild(el('p', {role: 'alert'}, 'Keine Kasse angegeben.'));
      respond('error', {message: 'checkoutId missing'});
      return {unmount: function () { root.textContent = ''; }};
    }
    var form = el('form', {'data-test-checkout': options.checkoutId, 'aria-label': 'Testkarte'});
    form.style.cssText = 'display:flex;flex-direction:column;gap:8px;padding:12px;font:16px sans-serif';
    form.appendChild(el('strong', {}, 'Testkasse – keine echte Zahlung'));
    var number = el('input', {name: 'number', inputmode: 'numeric', autocomplete: 'off',
                              'aria-label': 'Kartennummer', placeholder: 'Kartennummer'});
    form.appendChild(number);
    var pay = el('button', {type: 'submit'}, 'Bezahlen');
    form.appendChild(pay);
    var note = el('p', {role: 'status'});
    form.appendChild(note);
    form.addEventListener('submit', function (ev) {
      ev.preventDefault();
      if (number.value.replace(/\D/g, '').length < 12) {
        note.textContent = 'Bitte eine Kartennummer eingeben (z. B. 4200 0000 0000 0000).';
        respond('invalid', {});
        return;
      }
      pay.disabled = true;
      respond('sent', {});
      note.textContent = 'Bestätigung der Bank …';
      respond('auth-screen', {});
      setTimeout(function () {
        note.textContent = 'Bezahlt (Test).';
        respond('success', {status: 'PAID', checkout_id: options.checkoutId});
      }, 300);
    });
    root.appendChild(form);
    return {unmount: function () { root.textContent = ''; }};
  }

  window.SumUpCard = {mount: mount};
})();
