// Front-end entry point of the project's web pages.
document.addEventListener('DOMContentLoaded', () => {
  document.title = document.title || 'Tesmor'
})
