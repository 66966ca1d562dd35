'use strict';
// The package's exports: the functions of lib/api.js in front of the native
// module (lib/native.js loads it).
module.exports = require('./lib/api');
