function h = show_picture(J, who, caption)
%SHOW_PICTURE  Show an RGB array in the current axes, one image pixel per data unit.
%   H = SHOW_PICTURE(J, WHO, CAPTION) draws J with IMAGE in the current axes (a
%   new figure when there is none, as PLOT does), with the axes fitted to the
%   image and hidden, and CAPTION as the title; H is the image object, whose
%   CData is J itself. WHO names the caller in the error raised where no figure
%   can be shown (no display, no graphics toolkit): the array is still there to
%   be asked for. Octave without a window system (octave-cli with no display)
%   draws only into an invisible figure the caller made (figure('visible',
%   'off'), to print it); otherwise it refuses in one line, before any toolkit
%   is started (gnuplot's would print a page of warnings and text art).
if exist('OCTAVE_VERSION', 'builtin') ~= 0 && ~have_window_system() && ~invisible_figure()
  error(['keysift:' who ':noDisplay'], ['%s: there is no display to show the picture on; ask for the ' ...
        'array instead, J = %s(...), and save it with imwrite(J, ''%s.png'')'], who, who, who);
end
try
  h = image(J);
  axis image off;
  title(caption);
  drawnow;
catch err
  error(['keysift:' who ':noDisplay'], ...
        '%s: cannot show the picture here (%s); ask for the array instead, J = %s(...), and save it with imwrite', ...
        who, err.message, who);
end
end

function yes = invisible_figure()
% Whether the current figure (if any: none is made here) is an invisible one.
f = get(0, 'currentfigure');
yes = ~isempty(f) && strcmp(get(f, 'visible'), 'off');
end
