(function () {
  'use strict';

  // The host's global script object; without it the page never reaches the host and only the
  // host's time limit ends the prompt.
  const host = window.__ZORVAT__;
  const invoke = host && host.core && typeof host.core.invoke === 'function' ? host.core.invoke : null;

  const params = new URLSearchParams(window.location.search);
  const tokenLabel = params.get('token') || '';
  const signer = params.get('signer') || '';

  const tokenBox = document.getElementById('token-label');
  const signerBox = document.getElementById('signer-subject');
  const pinInput = document.getElementById('pin');
  const okButton = document.getElementById('ok-btn');
  const cancelButton = document.getElementById('cancel-btn');

  // Outside text goes in as text, never as markup.
  tokenBox.textContent = tokenLabel === '' ? '(bilinmiyor)' : tokenLabel;
  signerBox.textContent = signer === '' ? '(bilinmiyor)' : signer;

  // Set once a submit or cancel is under way; guards against sending a second answer.
  let submitted = false;
  let emptyMarkTimer = null;

  function setLoading(loading) {
    okButton.disabled = loading;
    cancelButton.disabled = loading;
    pinInput.disabled = loading;
  }

  function markEmpty() {
    pinInput.focus();
    pinInput.style.borderColor = '#e53e3e';
    if (emptyMarkTimer !== null) {
      clearTimeout(emptyMarkTimer);
    }
    emptyMarkTimer = setTimeout(function () {
      pinInput.style.borderColor = '';
      emptyMarkTimer = null;
    }, 1200);
  }

  function submit() {
    if (submitted) {
      return;
    }
    const pin = pinInput.value;
    if (pin === '') {
      markEmpty();
      return;
    }
    submitted = true;
    setLoading(true);
    if (!invoke) {
      return;
    }
    // On success the host destroys the window; a refusal gives the controls back, PIN kept.
    invoke('submit_pin', { pin: pin }).catch(function () {
      submitted = false;
      setLoading(false);
    });
  }

  function cancel() {
    if (submitted) {
      return;
    }
    submitted = true;
    setLoading(true);
    if (invoke) {
      invoke('cancel_pin').catch(function () {});
    }
  }

  okButton.addEventListener('click', submit);
  cancelButton.addEventListener('click', cancel);
  pinInput.addEventListener('keydown', function (event) {
    if (event.key === 'Enter') {
      event.preventDefault();
      submit();
    } else if (event.key === 'Escape') {
      event.preventDefault();
      cancel();
    }
  });

  // Closing the window before any answer cancels the prompt at once; after one, nothing more is sent.
  window.addEventListener('beforeunload', function () {
    if (submitted) {
      return;
    }
    submitted = true;
    if (invoke) {
      invoke('cancel_pin').catch(function () {});
    }
  });
})();
