// Test mode only: a local stand-in of the card provider's Payment Widget
// with its documented entry point, SumUpCard.mount({ id, checkoutId,
// onResponse }). It takes no card data: "Testzahlung" answers as the widget
// does after a payment (onResponse 'sent', then 'success'); the stand's test
// mode marks the order paid on its own.
(function () {
  window.SumUpCard = {
    mount(opts) {
      const host = document.getElementById(opts.id);
      if (!host) throw new Error('SumUpCard: no element ' + opts.id);
      const box = document.createElement('div');
      box.className = 'stack center';
      const p = document.createElement('p');
      p.className = 'secondary';
      p.textContent = 'Kartenzahlung (Test) – Kasse ' + String(opts.checkoutId).slice(0, 12) + '…';
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'gold';
      b.id = 'sumup-pay';
      b.textContent = 'Testzahlung';
      b.addEventListener('click', () => {
        b.disabled = true;
        opts.onResponse?.('sent', { checkout_id: opts.checkoutId });
        opts.onResponse?.('success', { checkout_id: opts.checkoutId, status: 'PAID' });
        p.textContent = 'Zahlung gesendet.';
      });
      box.append(p, b);
      host.replaceChildren(box);
      return { unmount() { host.replaceChildren(); } };
    },
  };
})();
