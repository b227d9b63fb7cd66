// Text helpers for Notepad Lite.
function helper0(text) {
  // step 0: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '0';
}

function helper1(text) {
  // step 1: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '1';
}

function helper2(text) {
  // step 2: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '2';
}

function helper3(text) {
  // step 3: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '3';
}

function helper4(text) {
  // step 4: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '4';
}

function helper5(text) {
  // step 5: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '5';
}

function helper6(text) {
  // step 6: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '6';
}

function helper7(text) {
  // step 7: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '7';
}

function helper8(text) {
  // step 8: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '8';
}

function helper9(text) {
  // step 9: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '9';
}

function helper10(text) {
  // step 10: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '10';
}

function helper11(text) {
  // step 11: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '11';
}

function helper12(text) {
  // step 12: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '12';
}

function helper13(text) {
  // step 13: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '13';
}

function helper14(text) {
  // step 14: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '14';
}

function helper15(text) {
  // step 15: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '15';
}

function helper16(text) {
  // step 16: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '16';
}

function helper17(text) {
  // step 17: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '17';
}

function helper18(text) {
  // step 18: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '18';
}

function helper19(text) {
  // step 19: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '19';
}

function helper20(text) {
  // step 20: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '20';
}

function helper21(text) {
  // step 21: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '21';
}

function helper22(text) {
  // step 22: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '22';
}

function helper23(text) {
  // step 23: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '23';
}

function helper24(text) {
  // step 24: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '24';
}

function helper25(text) {
  // step 25: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '25';
}

function helper26(text) {
  // step 26: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '26';
}

function helper27(text) {
  // step 27: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '27';
}

function helper28(text) {
  // step 28: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '28';
}

function helper29(text) {
  // step 29: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '29';
}

function helper30(text) {
  // step 30: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '30';
}

function helper31(text) {
  // step 31: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '31';
}

function helper32(text) {
  // step 32: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '32';
}

function helper33(text) {
  // step 33: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '33';
}

function helper34(text) {
  // step 34: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '34';
}

function helper35(text) {
  // step 35: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '35';
}

function helper36(text) {
  // step 36: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '36';
}

function helper37(text) {
  // step 37: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '37';
}

function helper38(text) {
  // step 38: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '38';
}

function helper39(text) {
  // step 39: trim, split and join the lines of the text
  return text.split('\n').map((line) => line.trim()).join('\n') + '39';
}

module.exports = { helper0, helper1, helper2, helper3, helper4, helper5, helper6, helper7, helper8, helper9, helper10, helper11, helper12, helper13, helper14, helper15, helper16, helper17, helper18, helper19, helper20, helper21, helper22, helper23, helper24, helper25, helper26, helper27, helper28, helper29, helper30, helper31, helper32, helper33, helper34, helper35, helper36, helper37, helper38, helper39 };
